#pragma once

// What the host's capture loop captures through: one desktop image at a time with what changed
// since the previous one and the state of the pointer. Two kinds exist: the X display
// (DesktopDuplicator) and a player of recorded frames (FramePlayer) for tests, benchmarks and
// reproducible runs. The session picks one through its settings; the loop sees only this.
//
// Initialize and Reset run on the session's set-up and teardown path, CaptureFrame on the capture
// thread only; the size accessors and the fallback flag may be read from any thread.

#include <cstdint>

#include "host_media/CapturedFrame.h"

namespace brelin {

class FrameSource {
public:
    virtual ~FrameSource() = default;

    virtual bool Initialize() = 0;

    // Waits up to timeoutMs for a change and fills the record; false means no new frame. fullFrame
    // asks for a complete picture (a whole-desktop dirty rectangle) even when nothing changed.
    virtual bool CaptureFrame(uint32_t timeoutMs, CapturedFrame& frame, bool fullFrame) = 0;

    // Releases what Initialize set up. Images handed out become invalid.
    virtual void Reset() = 0;

    // The desktop size, each side even; it changes when the desktop is resized.
    virtual uint32_t DesktopWidth() const = 0;
    virtual uint32_t DesktopHeight() const = 0;

    // The slow whole-screen copy engine serves the session: the capture loop then paces itself.
    virtual bool IsFallbackMode() const = 0;
};

}  // namespace brelin
