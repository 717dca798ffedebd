#pragma once

// Screen capture of the X display, one desktop image per call with what changed since the
// previous one and the state of the pointer.
//
// Two engines, as in the Windows design (desktop duplication preferred, a plain screen copy as the
// fallback):
//  - the X11 engine: MIT-SHM grabs of the root window, XDamage for the changed regions, XFixes for
//    the pointer shape, RandR and root ConfigureNotify for size changes. The X server does not
//    report screen-to-screen copies, so this engine never reports moves.
//  - the GetImage engine: a core GetImage of the root window on every call, changes found by
//    comparing 128 x 128 blocks with the previous image, the pointer position from QueryPointer,
//    no shapes and no moves. It serves the whole session when the X11 engine cannot start (no
//    MIT-SHM, no DAMAGE or no XFixes), and single full pictures while the X11 engine is being set
//    up again (after a size change).
//
// The display is DISPLAY unless Options names one. The GetImage engine is forced by
// Options::forceGetImage or by the environment variable BRELIN_CAPTURE_FALLBACK (presence).
//
// Initialize and Reset run on the session's set-up and teardown path, CaptureFrame on the capture
// thread only; the size accessors may be read from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host_media/CapturedFrame.h"
#include "host_media/FrameSource.h"

struct xcb_connection_t;

namespace brelin {

class DesktopDuplicator : public FrameSource {
public:
    struct Options {
        std::string displayName;     // empty: DISPLAY
        bool forceGetImage = false;  // or BRELIN_CAPTURE_FALLBACK set
    };

    DesktopDuplicator();  // default options
    explicit DesktopDuplicator(Options options);
    ~DesktopDuplicator() override;
    DesktopDuplicator(const DesktopDuplicator&) = delete;
    DesktopDuplicator& operator=(const DesktopDuplicator&) = delete;

    // Reset, then the X11 engine, then the GetImage engine.
    bool Initialize() override;

    // Waits up to timeoutMs for a change and fills the record. False means no new frame (time-out,
    // error, throttled re-initialisation). fullFrame asks for a complete picture: a frame with one
    // whole-desktop dirty rectangle even when nothing changed (the X11 engine), or a GetImage frame
    // when the X11 engine is down.
    bool CaptureFrame(uint32_t timeoutMs, CapturedFrame& frame, bool fullFrame) override;

    // Releases both engines and the display connection. Images handed out become invalid.
    void Reset() override;

    // The desktop size: the screen's, each rounded down to even.
    uint32_t DesktopWidth() const override { return desktopWidth_.load(std::memory_order_relaxed); }
    uint32_t DesktopHeight() const override { return desktopHeight_.load(std::memory_order_relaxed); }

    // Set for the whole session when the GetImage engine took over at Initialize.
    bool IsGetImageMode() const { return getImageMode_.load(std::memory_order_relaxed); }
    bool IsFallbackMode() const override { return IsGetImageMode(); }

private:
    struct PointerState {
        bool sameScreen = false;
        int32_t rootX = 0;
        int32_t rootY = 0;
        bool operator==(const PointerState&) const = default;
    };
    struct ShapeState {
        uint32_t id = 0, width = 0, height = 0, pitch = 0;
        uint8_t type = 0;
        int32_t hotX = 0, hotY = 0;
    };
    enum class WaitResult { Changed, Timeout, Lost };

    bool Connect();
    void Disconnect();
    bool ReadScreenSize(uint32_t& width, uint32_t& height);
    bool CheckPixelFormat(std::string& why);

    bool SetupX11Engine();
    void ReleaseX11Engine();
    WaitResult WaitForChange(uint64_t deadline, std::string& lostReason);
    bool CaptureX11Frame(CapturedFrame& frame, bool whole, bool& failed);
    bool GrabRects(const std::vector<DirtyRect>& rects, bool wholeScreen);
    bool FetchCursorShape(PointerState* positionOut);
    void ForgetImage(CapturedFrame& frame);

    bool SetupGetImageFallback();
    void ReleaseGetImageFallback();
    bool CaptureGetImageFrame(CapturedFrame& frame);

    void DrainEvents();
    bool QueryPointer(PointerState& state);

    Options options_;
    std::atomic<uint32_t> desktopWidth_{0};
    std::atomic<uint32_t> desktopHeight_{0};
    std::atomic<bool> getImageMode_{false};
    bool initialized_ = false;

    // Display connection, shared by both engines.
    xcb_connection_t* conn_ = nullptr;
    int screenNumber_ = 0;
    uint32_t root_ = 0;
    std::string displayLabel_;
    bool sizeCheckPending_ = false;  // RandR or ConfigureNotify on the root window seen

    // X11 engine ("duplication" while live).
    bool x11Live_ = false;
    uint64_t earliestReinit_ = 0;
    uint32_t x11Width_ = 0, x11Height_ = 0;
    uint32_t shmSeg_ = 0;
    uint8_t* shmAddr_ = nullptr;  // frame image (first half), staging for partial grabs (second half)
    size_t shmSize_ = 0;
    uint32_t damage_ = 0;
    uint32_t region_ = 0;
    uint8_t damageEventBase_ = 0;
    uint8_t xfixesEventBase_ = 0;
    uint8_t randrEventBase_ = 0;
    bool haveDamageEvents_ = false;
    bool haveXfixesEvents_ = false;
    bool haveRandrEvents_ = false;
    bool damagePending_ = false;
    bool cursorPending_ = false;
    bool wholeFramePending_ = false;  // first frame, or changes that could not be read
    uint64_t nextPointerPoll_ = 0;
    std::vector<DirtyRect> rects_;

    // Pointer (X11 engine).
    bool pointerReported_ = false;
    PointerState lastPointer_;
    bool lastVisible_ = false;
    uint32_t cursorSerial_ = 0;  // X server's serial of the shape held in shape_
    bool haveCursorSerial_ = false;
    bool shapeTransparent_ = false;
    uint32_t shapeCounter_ = 0;
    ShapeState shape_;
    std::vector<uint8_t> shapePixels_;
    std::vector<uint8_t> rawShape_;

    // GetImage engine.
    bool fbReady_ = false;
    uint32_t fbWidth_ = 0, fbHeight_ = 0;
    struct FreeDeleter {
        void operator()(void* p) const;
    };
    std::unique_ptr<void, FreeDeleter> fbReply_;  // the reply that holds the last image
    uint8_t* fbImage_ = nullptr;
};

}  // namespace brelin
