#pragma once

// Where the viewer's input goes on the host: the X display (InputInjector), or a recorder that
// keeps the events for inspection when the session plays recorded frames (InputRecorder).
//
// Inject and MovePointer may be called from different threads (the "input" and "pointer"
// channels); Initialize and ReleaseAll from the session's set-up, capture and teardown paths.

#include <cstdint>

#include "transport/WireTypes.h"

namespace brelin {

class InputSink {
public:
    virtual ~InputSink() = default;

    // Desktop bounds of the coordinates that arrive (0 means 1920 or 1080). Called at session start
    // and after every desktop size change.
    virtual void Initialize(uint32_t width, uint32_t height) = 0;

    // The number of events inserted: 1, or 0 when nothing was.
    virtual int Inject(const InputEvent& event) = 0;
    virtual int MovePointer(int32_t x, int32_t y) = 0;

    // Releases every key and button the viewer still holds.
    virtual void ReleaseAll() = 0;
};

}  // namespace brelin
