#pragma once

// GlRenderer shows the remote desktop in the session window: the lossless canvas, the decoded
// video frame, the per-cell ownership mask and the host's pointer, composited with OpenGL 3.3 on
// a render thread of its own that sleeps until something changes.
//
// The OpenGL context lives on the render thread alone. The entry points (safe from any thread)
// record their work under the draw lock (canvas writes and moves in order, the latest mask and
// video frame) and the pointer lock (packet and shape); the render thread takes that work at the
// start of a pass, applies it to the textures and draws. It keeps the composed frame between
// presents and draws again only the window regions that can have changed; the target shows only
// those (see GlTarget.h).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "transport/WireTypes.h"
#include "viewer_media/GlTarget.h"

namespace brelin {

class GlRenderer {
public:
    GlRenderer();
    ~GlRenderer();
    GlRenderer(const GlRenderer&) = delete;
    GlRenderer& operator=(const GlRenderer&) = delete;

    // Invoked on the render thread after each present with the time the pass took (µs). Set
    // before Initialize.
    std::function<void(uint64_t)> onPresented;

    // Renders into an X11 window of $DISPLAY (the session window).
    bool Initialize(uint32_t window, uint32_t width, uint32_t height);
    // Renders into the given target (an off-screen one for tests and benchmarks).
    bool Initialize(std::unique_ptr<GlTarget> target, uint32_t width, uint32_t height);
    void Shutdown();

    void RequestResize(uint32_t width, uint32_t height);
    void SetCursorOverlayVisible(bool visible);
    // Ignored unless the renderer is running and the shape is at most kMaxCursorDimension a side;
    // the shape is taken when its rows (pitch apart, at least width * 4) lie inside the bytes.
    void SetCursor(const CursorUpdatePacket& packet, std::span<const uint8_t> shape);
    // Empty pixels are the end-of-frame marker; otherwise width * height * 4 BGRA bytes.
    bool UploadTile(std::span<const uint8_t> pixels, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                    uint32_t desktopWidth, uint32_t desktopHeight, bool endOfFrame);
    bool ApplyMove(uint32_t srcX, uint32_t srcY, uint32_t width, uint32_t height, uint32_t dstX, uint32_t dstY);
    bool UploadMask(std::span<const uint8_t> owners, uint32_t columns, uint32_t rows, uint32_t desktopWidth,
                    uint32_t desktopHeight);
    // NV12 in system memory: width * height luma bytes, then width * (height / 2) bytes of
    // interleaved U and V, both with a row pitch of width.
    bool UploadVideoFrame(std::span<const uint8_t> nv12, uint32_t width, uint32_t height);
    // A whole-frame video picture drawn over the whole window at once (the pointer on top).
    bool PresentVideoFrame(std::span<const uint8_t> nv12, uint32_t width, uint32_t height);
    // Decoders never hand textures to this renderer: video arrives in system memory.
    bool IsVideoCapable() const { return false; }

    // Waits until a render pass has taken in everything handed over before the call and finished;
    // false on timeout or when the renderer is not running. For tests and benchmarks.
    bool Flush(std::chrono::milliseconds bound);

private:
    struct CanvasOp {
        enum Kind : uint8_t { Reset, Tile, Move } kind;
        uint32_t a, b, c, d, e, f;  // Reset: w, h; Tile: x, y, w, h; Move: sx, sy, w, h, dx, dy
        size_t offset;              // Tile: its pixels in the byte store
    };
    // Work handed from the entry points to the render thread.
    struct Pending {
        std::vector<CanvasOp> ops;
        std::vector<uint8_t> bytes;
        bool maskChanged = false;
        std::vector<uint8_t> mask;
        uint32_t maskColumns = 0, maskRows = 0, maskDesktopWidth = 0, maskDesktopHeight = 0;
        bool videoChanged = false;
        std::vector<uint8_t> video;  // luma then chroma, both videoWidth bytes per row
        uint32_t videoWidth = 0, videoHeight = 0;
        bool videoAvailable = false;
        uint64_t version = 0;
    };
    struct PointerWork {
        CursorUpdatePacket packet;
        bool overlay = true;
        bool shapeChanged = false;
        std::vector<uint8_t> shape;  // tight BGRA rows
        uint32_t shapeWidth = 0, shapeHeight = 0;
    };
    struct Gpu;

    void Wake();
    bool OpenGpu(std::unique_ptr<GlTarget> target, uint32_t width, uint32_t height);
    void CloseGpu();
    void RenderLoop();
    bool RenderPass();
    void TakeWork();
    void ApplyResize();
    void ApplyWork();
    bool DrawComposite();
    bool DrawVideoPresent();
    bool EnsureCanvas(uint32_t desktopWidth, uint32_t desktopHeight);
    bool WaitForRoom(std::unique_lock<std::mutex>& lock, size_t bytes);
    bool StoreVideo(std::span<const uint8_t> nv12, uint32_t width, uint32_t height);

    // Draw lock: everything the entry points hand to the render thread except the pointer.
    std::mutex drawMutex_;
    std::condition_variable drawCv_;  // room in the byte store, finished passes
    bool running_ = false;
    bool stopping_ = false;
    uint32_t desktopWidth_ = 0, desktopHeight_ = 0;  // the canvas as the entry points see it
    Pending pending_;
    uint64_t submitted_ = 0;
    uint64_t completed_ = 0;

    // Pointer lock: the packet and the shape; taken inside the draw lock by the render thread.
    std::mutex pointerMutex_;
    CursorUpdatePacket cursor_;
    bool hasShape_ = false;
    uint32_t shapeSerial_ = 0;
    bool shapeChanged_ = false;
    std::vector<uint8_t> shape_;
    uint32_t shapeWidth_ = 0, shapeHeight_ = 0;

    std::atomic<bool> dirty_{false};
    std::atomic<bool> presentVideoRequested_{false};
    bool tearing_ = false;
    std::atomic<bool> overlay_{true};
    std::atomic<uint64_t> pendingSize_{0};  // width << 32 | height, one atomic so it is never torn
    std::atomic<int32_t> maxTextureSize_{0};
    std::atomic<bool> canvasFailed_{false};
    // Both made with the renderer and closed with it, never in between (see Wake).
    const int stopFd_;  // eventfd, read only when a run starts: stays signalled (manual reset)
    const int wakeFd_;  // eventfd, read by the render thread (auto reset)
    std::thread thread_;
    std::unique_ptr<Gpu> gpu_;  // render thread only
};

}  // namespace brelin
