#pragma once

// The window-system side of the renderer: one OpenGL 3.3 core context and the surface its frames
// reach. The renderer draws every frame into Framebuffer() and hands the changed rectangles to
// Present, so a target that can show part of a frame only copies what changed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace brelin {

// A rectangle of window pixels, origin at the top-left corner.
struct PixelRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const PixelRect&) const = default;
};

// Every member runs on the render thread, which owns the context from Open to Close.
class GlTarget {
public:
    virtual ~GlTarget() = default;

    // Connects to the window system, creates the context and a surface of the given size and makes
    // the context current on the calling thread. Logs its own failure line.
    virtual bool Open(uint32_t width, uint32_t height) = 0;
    // Releases the surface and the context (the context is current on the calling thread).
    virtual void Close() = 0;
    // Gives the surface a new size; false (logged) leaves it without a drawable framebuffer.
    virtual bool Resize(uint32_t width, uint32_t height) = 0;
    // The framebuffer object frames are drawn into (0: the surface's own framebuffer).
    virtual uint32_t Framebuffer() const = 0;
    // True when the framebuffer is to hold blue in its red channel and red in its blue one: its
    // bytes are then B, G, R, A, the order the pixels leave in.
    virtual bool SwapsRedAndBlue() const { return false; }
    // True while the framebuffer still holds the last presented frame, so that drawing only the
    // changed rectangles yields the whole frame.
    virtual bool KeepsContents() const = 0;
    // Shows the frame. Outside the damaged rectangles it equals the previous frame.
    virtual void Present(std::span<const PixelRect> damage) = 0;
    // A descriptor that is readable when the window system has news for the target (-1: none;
    // asked before every wait), and the handling of that news: true when the whole picture must
    // be drawn again.
    virtual int EventFd() const { return -1; }
    virtual bool HandleEvents() { return false; }
    // True when presents never wait for the display's vertical blank.
    virtual bool Tearing() const { return true; }
    // How frames reach the screen, for the start-up log line.
    virtual std::string Describe() const = 0;
};

// An off-screen target: a framebuffer object on a context of Mesa's surfaceless EGL platform (no
// window system needed). Every present reads the damaged rectangles back into a picture in memory,
// which Snapshot returns from any thread; tests and benchmarks read what the renderer presented.
class OffscreenGlTarget : public GlTarget {
public:
    struct Picture {
        uint32_t width = 0;
        uint32_t height = 0;
        std::vector<uint8_t> bgra;  // rows top-down, width * 4 bytes each
        uint64_t presents = 0;
    };

    OffscreenGlTarget();
    ~OffscreenGlTarget() override;

    bool Open(uint32_t width, uint32_t height) override;
    void Close() override;
    bool Resize(uint32_t width, uint32_t height) override;
    uint32_t Framebuffer() const override;
    bool SwapsRedAndBlue() const override { return true; }
    bool KeepsContents() const override;
    void Present(std::span<const PixelRect> damage) override;
    std::string Describe() const override;

    Picture Snapshot() const;

private:
    struct Egl;
    std::unique_ptr<Egl> egl_;
    uint32_t fbo_ = 0;
    uint32_t texture_ = 0;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    bool packInvert_ = false;
    mutable std::mutex pictureMutex_;
    Picture picture_;
};

// How an X11 target shows its frames.
enum class X11PresentMode {
    // Shared-memory puts of the changed rectangles when the context renders in software and the
    // window and server allow it; the EGL window surface otherwise.
    Automatic,
    // Frames are drawn into a framebuffer object; the changed rectangles are read back and put
    // into the window with MIT-SHM.
    SharedMemory,
    // An EGL window surface with eglSwapBuffers (with damage when the driver offers it).
    EglSurface,
};

// A target on an existing X11 window (the session window's), on its own connection to the display
// (empty: $DISPLAY).
std::unique_ptr<GlTarget> CreateX11GlTarget(const std::string& display, uint32_t window,
                                            X11PresentMode mode = X11PresentMode::Automatic);

}  // namespace brelin
