#include "viewer_media/GlRenderer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <sstream>

#include "base/Clock.h"
#include "base/Log.h"
#include "viewer_media/Compositor.h"
#include "viewer_media/GlCommon.h"
#include "viewer_media/GlShaders.h"

namespace brelin {

namespace {

constexpr const char* kTag = gl::kLogTag;
// More rectangles than this cost more in draw, read-back and put calls than they save in pixels.
constexpr size_t kMaxDamageRects = 32;
// Bytes of tile pixels the entry points may queue before they wait for the render thread.
constexpr size_t kMinQueuedBytes = size_t{64} << 20;
constexpr uint32_t kDefaultPointerSize = 16;

uint64_t PackSize(uint32_t width, uint32_t height) {
    return (uint64_t{width} << 32) | height;
}

// The host's B, G, R, A pixels are stored as they come, in an RGBA8 texture whose sampling swaps
// red and blue back: Mesa's software rasteriser stores RGBA8 as R, G, B, A and would otherwise
// convert every upload, which costs eight times a copy.
const GLint kBgraSwizzle[] = {GL_BLUE, GL_GREEN, GL_RED, GL_ALPHA};

GLuint NewTexture(GLenum internalFormat, GLenum format, uint32_t width, uint32_t height, const void* data,
                  GLenum* error, bool bgra = false) {
    while (glGetError() != GL_NO_ERROR) {
    }
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    if (bgra) glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, kBgraSwizzle);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internalFormat), static_cast<GLsizei>(width),
                 static_cast<GLsizei>(height), 0, format, GL_UNSIGNED_BYTE, data);
    const GLenum e = glGetError();
    if (error) *error = e;
    if (e != GL_NO_ERROR) {
        glDeleteTextures(1, &texture);
        return 0;
    }
    return texture;
}

void DeleteTexture(GLuint& texture) {
    if (texture) glDeleteTextures(1, &texture);
    texture = 0;
}

void DeleteFramebuffer(GLuint& fbo) {
    if (fbo) glDeleteFramebuffers(1, &fbo);
    fbo = 0;
}

GLuint FramebufferOf(GLuint texture) {
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) DeleteFramebuffer(fbo);
    return fbo;
}

GLuint NewSampler(GLint filter) {
    GLuint sampler = 0;
    glGenSamplers(1, &sampler);
    glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, filter);
    glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, filter);
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    glSamplerParameterf(sampler, GL_TEXTURE_MIN_LOD, 0.0f);
    glSamplerParameterf(sampler, GL_TEXTURE_MAX_LOD, 3.402823466e+38f);
    return sampler;
}

void Bind(int unit, GLuint texture, GLuint sampler) {
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
    glBindTexture(GL_TEXTURE_2D, texture);
    glBindSampler(static_cast<GLuint>(unit), sampler);
}

// Where the pointer goes in the window, in pixels with fractional edges.
struct PointerPlace {
    bool drawn = false;
    float left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const PointerPlace&) const = default;
};

}  // namespace

// Everything the render thread owns: the target, the programs, the textures and what it last drew.
struct GlRenderer::Gpu {
    std::unique_ptr<GlTarget> target;
    gl::Shaders shaders;
    GLuint vao = 0;
    GLuint linear = 0;
    GLuint point = 0;

    GLuint canvas = 0, canvasFbo = 0, scratch = 0, scratchFbo = 0;
    uint32_t canvasWidth = 0, canvasHeight = 0;

    GLuint mask = 0;
    uint32_t maskColumns = 0, maskRows = 0;
    std::vector<uint8_t> maskCopy;  // the owners as uploaded, to find the cells that changed
    float desk[4] = {0, 0, 0, 0};

    GLuint luma = 0, chroma = 0;
    uint32_t videoWidth = 0, videoHeight = 0;
    bool videoAvailable = false;

    GLuint shape = 0;
    PointerWork pointer;
    PointerPlace pointerShown;  // where the presented frame has the pointer
    bool pointerRedraw = false;

    uint32_t width = 0, height = 0;  // the surface
    bool surfaceOk = false;
    bool frameStale = true;  // the framebuffer does not hold the composed picture
    bool compositeShown = false;

    Pending work;
    bool redrawAll = false;
    std::vector<std::array<int64_t, 4>> desktopDamage;  // x0, y0, x1, y1 in desktop pixels
    DamageRegion damage;

    bool CompositeMode() const { return videoAvailable && mask && luma && chroma && shaders.composite.id; }
};

// The two descriptors live as long as the renderer: entry points on other threads write the
// wake-up one at any time, so it is never closed or replaced while they can.
GlRenderer::GlRenderer()
    : stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

GlRenderer::~GlRenderer() {
    Shutdown();
    if (stopFd_ >= 0) close(stopFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
}

namespace {

void Drain(int fd) {
    uint64_t count = 0;
    if (read(fd, &count, sizeof count) < 0) {
        // Nothing was signalled.
    }
}

}  // namespace

bool GlRenderer::Initialize(uint32_t window, uint32_t width, uint32_t height) {
    return Initialize(CreateX11GlTarget(std::string(), window), width, height);
}

bool GlRenderer::Initialize(std::unique_ptr<GlTarget> target, uint32_t width, uint32_t height) {
    if (!target) return false;
    {
        std::lock_guard<std::mutex> lock(drawMutex_);
        if (running_ || thread_.joinable()) return false;
    }
    if (stopFd_ < 0 || wakeFd_ < 0) {
        Log(Error, kTag, "Failed to create the render thread's wake-up descriptors.");
        return false;
    }
    pendingSize_.store(PackSize(width, height));
    // The stop signal of an earlier run stays set (nothing reads it): clear it for this one.
    Drain(stopFd_);
    Drain(wakeFd_);

    // The context is created, used and destroyed on the render thread: it is current there alone.
    std::promise<bool> ready;
    std::future<bool> started = ready.get_future();
    thread_ = std::thread([this, &ready, t = std::move(target), width, height]() mutable {
        bool ok = false;
        try {
            ok = OpenGpu(std::move(t), width, height);
        } catch (const std::exception& e) {
            Log(Error, kTag, std::string("Exception in RenderThread: ") + e.what());
        }
        if (ok) {
            std::lock_guard<std::mutex> lock(drawMutex_);
            running_ = true;
        }
        ready.set_value(ok);
        if (!ok) return;
        RenderLoop();
        {
            std::lock_guard<std::mutex> lock(drawMutex_);
            running_ = false;  // also when the loop ended on its own: nothing takes work any more
        }
        drawCv_.notify_all();
        CloseGpu();
    });
    if (!started.get()) {
        thread_.join();
        return false;
    }
    std::ostringstream s;
    s << "OpenGL renderer initialized (render thread, tearing=" << (tearing_ ? "on" : "off") << ").";
    Log(Info, kTag, s.str());
    return true;
}

bool GlRenderer::OpenGpu(std::unique_ptr<GlTarget> target, uint32_t width, uint32_t height) {
    auto gpu = std::make_unique<Gpu>();
    gpu->target = std::move(target);
    if (!gpu->target->Open(width, height)) {
        Log(Error, kTag, "Failed to create OpenGL context and surface.");
        return false;
    }
    if (!gpu->shaders.Create(gpu->target->SwapsRedAndBlue())) {
        Log(Error, kTag, "Failed to compile OpenGL shaders.");
        gpu->target->Close();
        return false;
    }
    glGenVertexArrays(1, &gpu->vao);
    gpu->linear = NewSampler(GL_LINEAR);
    gpu->point = NewSampler(GL_NEAREST);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_BLEND);
    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    maxTextureSize_.store(maxSize);
    gpu->width = width;
    gpu->height = height;
    gpu->surfaceOk = true;
    tearing_ = gpu->target->Tearing();
    Log(Info, kTag, "Presenting to " + gpu->target->Describe() + ".");
    gpu_ = std::move(gpu);
    return true;
}

void GlRenderer::CloseGpu() {
    Gpu& g = *gpu_;
    DeleteFramebuffer(g.canvasFbo);
    DeleteFramebuffer(g.scratchFbo);
    for (GLuint* t : {&g.canvas, &g.scratch, &g.mask, &g.luma, &g.chroma, &g.shape}) DeleteTexture(*t);
    if (g.linear) glDeleteSamplers(1, &g.linear);
    if (g.point) glDeleteSamplers(1, &g.point);
    if (g.vao) glDeleteVertexArrays(1, &g.vao);
    g.shaders.Destroy();
    g.target->Close();
    gpu_.reset();
}

void GlRenderer::Shutdown() {
    {
        std::lock_guard<std::mutex> lock(drawMutex_);
        stopping_ = true;
        running_ = false;
    }
    drawCv_.notify_all();
    if (thread_.joinable()) {
        const uint64_t one = 1;
        if (write(stopFd_, &one, sizeof one) < 0) {
            // An eventfd write fails only when the counter would overflow: it is signalled already.
        }
        thread_.join();
    }
    {
        std::lock_guard<std::mutex> lock(drawMutex_);
        stopping_ = false;
        desktopWidth_ = desktopHeight_ = 0;
        pending_ = Pending{};
        completed_ = submitted_;
    }
    drawCv_.notify_all();
    {
        std::lock_guard<std::mutex> lock(pointerMutex_);
        cursor_ = CursorUpdatePacket{};
        hasShape_ = false;
        shapeSerial_ = 0;
        shapeChanged_ = false;
        shape_.clear();
        shapeWidth_ = shapeHeight_ = 0;
    }
    dirty_.store(false);
    presentVideoRequested_.store(false);
    canvasFailed_.store(false);
}

void GlRenderer::Wake() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) {
        // Only an overflowing counter fails, and then the thread is awake already.
    }
}

void GlRenderer::RequestResize(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return;
    pendingSize_.store(PackSize(width, height));
    dirty_.store(true);
    Wake();
}

void GlRenderer::SetCursorOverlayVisible(bool visible) {
    if (overlay_.exchange(visible) == visible) return;
    dirty_.store(true);
    Wake();
}

void GlRenderer::SetCursor(const CursorUpdatePacket& packet, std::span<const uint8_t> shape) {
    // The packet parser refuses larger shapes already; this end does not rely on it.
    if (packet.width > kMaxCursorDimension || packet.height > kMaxCursorDimension) return;
    bool wake = false;
    {
        // Draw lock, then pointer lock: a renderer that is not running takes no pointer.
        std::lock_guard<std::mutex> drawLock(drawMutex_);
        if (!running_) return;
        std::lock_guard<std::mutex> lock(pointerMutex_);
        cursor_ = packet;
        if (overlay_.load()) {
            dirty_.store(true);
            wake = true;
        }
        // At most 256 × 256 and a pitch below 2^32: every product fits 64 bits. The rows must not
        // overlap, and the last one must end inside the bytes.
        const uint64_t w = packet.width, h = packet.height, pitch = packet.pitch;
        const uint64_t rowBytes = w * 4;
        const int32_t maxSize = maxTextureSize_.load();
        const bool fits = !shape.empty() && w != 0 && h != 0 && pitch >= rowBytes &&
                          shape.size() >= (h - 1) * pitch + rowBytes && maxSize > 0 && w <= uint64_t(maxSize) &&
                          h <= uint64_t(maxSize);
        if (fits && (packet.shapeSerial != shapeSerial_ || !hasShape_)) {
            shapeSerial_ = packet.shapeSerial;
            hasShape_ = true;
            // Rows are packed tightly here, whatever the sender's pitch.
            shape_.resize(rowBytes * h);
            for (size_t r = 0; r < h; ++r)
                std::memcpy(shape_.data() + r * rowBytes, shape.data() + r * pitch, rowBytes);
            shapeWidth_ = packet.width;
            shapeHeight_ = packet.height;
            shapeChanged_ = true;
        }
    }
    if (wake) Wake();
}

bool GlRenderer::EnsureCanvas(uint32_t desktopWidth, uint32_t desktopHeight) {
    if (desktopWidth == 0 || desktopHeight == 0) return false;
    if (desktopWidth == desktopWidth_ && desktopHeight == desktopHeight_) return !canvasFailed_.load();
    desktopWidth_ = desktopWidth;
    desktopHeight_ = desktopHeight;
    const int64_t maxSize = maxTextureSize_.load();
    if (desktopWidth > maxSize || desktopHeight > maxSize) {
        canvasFailed_.store(true);
        std::ostringstream s;
        s << "Failed to create desktop texture: " << gl::Hex(GL_INVALID_VALUE);
        Log(Error, kTag, s.str());
        return false;
    }
    canvasFailed_.store(false);
    pending_.ops.push_back({CanvasOp::Reset, desktopWidth, desktopHeight, 0, 0, 0, 0, 0});
    return true;
}

bool GlRenderer::WaitForRoom(std::unique_lock<std::mutex>& lock, size_t bytes) {
    const size_t limit = std::max(kMinQueuedBytes, size_t{desktopWidth_} * desktopHeight_ * 4 * 2);
    while (running_ && !stopping_ && !pending_.bytes.empty() && pending_.bytes.size() + bytes > limit) {
        dirty_.store(true);
        Wake();
        drawCv_.wait(lock);
    }
    return running_ && !stopping_;
}

bool GlRenderer::UploadTile(std::span<const uint8_t> pixels, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                            uint32_t desktopWidth, uint32_t desktopHeight, bool endOfFrame) {
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(drawMutex_);
        if (!running_) return false;
        if (!EnsureCanvas(desktopWidth, desktopHeight)) return false;
        if (!pixels.empty()) {
            const bool inside = width != 0 && height != 0 && uint64_t{x} + width <= desktopWidth &&
                                uint64_t{y} + height <= desktopHeight;
            if (inside) {
                const size_t bytes = size_t{width} * height * 4;
                if (pixels.size() < bytes) return false;
                if (!WaitForRoom(lock, bytes)) return false;
                pending_.ops.push_back({CanvasOp::Tile, x, y, width, height, 0, 0, pending_.bytes.size()});
                pending_.bytes.insert(pending_.bytes.end(), pixels.begin(),
                                      pixels.begin() + static_cast<ptrdiff_t>(bytes));
            }
            dirty_.store(true);
            wake = endOfFrame;
        } else {
            wake = endOfFrame && dirty_.load();
        }
    }
    if (wake) Wake();
    return true;
}

bool GlRenderer::ApplyMove(uint32_t srcX, uint32_t srcY, uint32_t width, uint32_t height, uint32_t dstX,
                           uint32_t dstY) {
    std::lock_guard<std::mutex> lock(drawMutex_);
    if (!running_ || desktopWidth_ == 0 || canvasFailed_.load()) return false;
    if (width == 0 || height == 0) return false;
    const auto inside = [&](uint32_t x, uint32_t y) {
        return uint64_t{x} + width <= desktopWidth_ && uint64_t{y} + height <= desktopHeight_;
    };
    if (!inside(srcX, srcY) || !inside(dstX, dstY)) return false;
    pending_.ops.push_back({CanvasOp::Move, srcX, srcY, width, height, dstX, dstY, 0});
    dirty_.store(true);
    return true;
}

bool GlRenderer::UploadMask(std::span<const uint8_t> owners, uint32_t columns, uint32_t rows, uint32_t desktopWidth,
                            uint32_t desktopHeight) {
    if (owners.empty() || columns == 0 || rows == 0) return false;
    const uint64_t count = uint64_t{columns} * rows;
    if (owners.size() < count) return false;
    {
        std::lock_guard<std::mutex> lock(drawMutex_);
        if (!running_) return false;
        if (!EnsureCanvas(desktopWidth, desktopHeight)) return false;
        const int64_t maxSize = maxTextureSize_.load();
        if (columns > maxSize || rows > maxSize) return false;
        pending_.mask.assign(owners.begin(), owners.begin() + static_cast<ptrdiff_t>(count));
        pending_.maskColumns = columns;
        pending_.maskRows = rows;
        pending_.maskDesktopWidth = desktopWidth;
        pending_.maskDesktopHeight = desktopHeight;
        pending_.maskChanged = true;
        dirty_.store(true);
    }
    Wake();
    return true;
}

bool GlRenderer::StoreVideo(std::span<const uint8_t> nv12, uint32_t width, uint32_t height) {
    // The chroma plane has one U, V pair per two columns and rows, so the planes are kept at the
    // even size below the frame's: an odd last column or row has no chroma of its own.
    const uint32_t w = width & ~1u, h = height & ~1u;
    const int64_t maxSize = maxTextureSize_.load();
    if (w > maxSize || h > maxSize) return false;
    const size_t lumaBytes = size_t{w} * h;
    pending_.video.resize(lumaBytes + size_t{w} * (h / 2));
    uint8_t* out = pending_.video.data();
    for (uint32_t r = 0; r < h; ++r) std::memcpy(out + size_t{r} * w, nv12.data() + size_t{r} * width, w);
    const uint8_t* chroma = nv12.data() + size_t{width} * height;
    for (uint32_t r = 0; r < h / 2; ++r) std::memcpy(out + lumaBytes + size_t{r} * w, chroma + size_t{r} * width, w);
    pending_.videoWidth = w;
    pending_.videoHeight = h;
    pending_.videoChanged = true;
    return true;
}

static bool Nv12Fits(std::span<const uint8_t> nv12, uint32_t width, uint32_t height) {
    return width > 1 && height > 1 && nv12.size() >= uint64_t{width} * height + uint64_t{width} * (height / 2);
}

bool GlRenderer::UploadVideoFrame(std::span<const uint8_t> nv12, uint32_t width, uint32_t height) {
    if (!Nv12Fits(nv12, width, height)) return false;
    {
        std::lock_guard<std::mutex> lock(drawMutex_);
        if (!running_ || !StoreVideo(nv12, width, height)) return false;
        pending_.videoAvailable = true;
        dirty_.store(true);
    }
    Wake();
    return true;
}

bool GlRenderer::PresentVideoFrame(std::span<const uint8_t> nv12, uint32_t width, uint32_t height) {
    if (!Nv12Fits(nv12, width, height)) return false;
    {
        std::lock_guard<std::mutex> lock(drawMutex_);
        if (!running_ || !StoreVideo(nv12, width, height)) return false;
        presentVideoRequested_.store(true);
    }
    Wake();
    return true;
}

bool GlRenderer::Flush(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(drawMutex_);
    if (!running_) return false;
    const uint64_t version = ++submitted_;
    dirty_.store(true);
    Wake();
    drawCv_.wait_for(lock, bound, [&] { return completed_ >= version || !running_; });
    return running_ && completed_ >= version;
}

void GlRenderer::RenderLoop() {
    Gpu& g = *gpu_;
    for (;;) {
        const int targetFd = g.target->EventFd();
        pollfd fds[3] = {{stopFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {targetFd, POLLIN, 0}};
        // While a change is pending without its wake-up (tiles before their end-of-frame marker),
        // look again after 8 ms; otherwise sleep until woken.
        const int timeout = dirty_.load() ? 8 : -1;
        const int rc = poll(fds, targetFd >= 0 ? 3 : 2, timeout);
        if (rc < 0 && errno != EINTR) {
            Log(Error, kTag, std::string("Render thread wait failed: ") + std::strerror(errno));
            break;
        }
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            if (read(wakeFd_, &count, sizeof count) < 0) {
                // Nothing to consume: another read got there first.
            }
        }
        try {
            // Always drain: events can wait in the connection's queue without the descriptor being readable.
            if (g.target->HandleEvents()) {
                g.frameStale = true;
                dirty_.store(true);
            }
            if (!dirty_.load() && !presentVideoRequested_.load()) continue;
            const uint64_t start = SteadyMicros();
            const bool presented = RenderPass();
            if (presented && onPresented) onPresented(SteadyMicros() - start);
        } catch (const std::exception& e) {
            Log(Error, kTag, std::string("Exception in RenderPass: ") + e.what());
        }
        {
            std::lock_guard<std::mutex> lock(drawMutex_);
            completed_ = std::max(completed_, g.work.version);
        }
        drawCv_.notify_all();
    }
}

bool GlRenderer::RenderPass() {
    const bool wasDirty = dirty_.exchange(false);
    const bool videoPresent = presentVideoRequested_.exchange(false);
    if (!wasDirty && !videoPresent) return false;
    TakeWork();
    ApplyResize();
    ApplyWork();
    bool presented = false;
    if (videoPresent) presented = DrawVideoPresent();
    if (wasDirty) presented = DrawComposite() || presented;
    return presented;
}

void GlRenderer::TakeWork() {
    Gpu& g = *gpu_;
    Pending& w = g.work;
    w.ops.clear();
    w.bytes.clear();
    {
        std::lock_guard<std::mutex> lock(drawMutex_);
        std::swap(w.ops, pending_.ops);
        std::swap(w.bytes, pending_.bytes);
        w.maskChanged = pending_.maskChanged;
        if (pending_.maskChanged) {
            std::swap(w.mask, pending_.mask);
            w.maskColumns = pending_.maskColumns;
            w.maskRows = pending_.maskRows;
            w.maskDesktopWidth = pending_.maskDesktopWidth;
            w.maskDesktopHeight = pending_.maskDesktopHeight;
            pending_.maskChanged = false;
        }
        w.videoChanged = pending_.videoChanged;
        if (pending_.videoChanged) {
            std::swap(w.video, pending_.video);
            w.videoWidth = pending_.videoWidth;
            w.videoHeight = pending_.videoHeight;
            pending_.videoChanged = false;
        }
        w.videoAvailable = pending_.videoAvailable;
        w.version = submitted_;
        // Draw lock, then pointer lock.
        std::lock_guard<std::mutex> pointerLock(pointerMutex_);
        g.pointer.packet = cursor_;
        g.pointer.shapeChanged = shapeChanged_;
        if (shapeChanged_) {
            std::swap(g.pointer.shape, shape_);
            g.pointer.shapeWidth = shapeWidth_;
            g.pointer.shapeHeight = shapeHeight_;
            shapeChanged_ = false;
        }
    }
    g.pointer.overlay = overlay_.load();
    drawCv_.notify_all();  // the byte store is empty again
}

void GlRenderer::ApplyResize() {
    Gpu& g = *gpu_;
    const uint64_t size = pendingSize_.load();
    const uint32_t w = static_cast<uint32_t>(size >> 32), h = static_cast<uint32_t>(size);
    if (w == 0 || h == 0) return;
    if (g.surfaceOk && w == g.width && h == g.height) return;
    g.surfaceOk = g.target->Resize(w, h);  // a failure is logged there and retried on the next pass
    if (g.surfaceOk) {
        g.width = w;
        g.height = h;
        g.frameStale = true;
    }
}

void GlRenderer::ApplyWork() {
    Gpu& g = *gpu_;
    Pending& w = g.work;
    g.redrawAll = false;
    g.desktopDamage.clear();

    for (const CanvasOp& op : w.ops) {
        switch (op.kind) {
            case CanvasOp::Reset: {
                DeleteFramebuffer(g.canvasFbo);
                DeleteFramebuffer(g.scratchFbo);
                DeleteTexture(g.canvas);
                DeleteTexture(g.scratch);
                g.canvasWidth = g.canvasHeight = 0;
                GLenum error = GL_NO_ERROR;
                g.canvas = NewTexture(GL_RGBA8, GL_RGBA, op.a, op.b, nullptr, &error, true);
                if (g.canvas) g.canvasFbo = FramebufferOf(g.canvas);
                if (!g.canvas || !g.canvasFbo) {
                    DeleteTexture(g.canvas);
                    canvasFailed_.store(true);
                    std::ostringstream s;
                    s << "Failed to create desktop texture: "
                      << gl::Hex(error != GL_NO_ERROR ? error : GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT);
                    Log(Error, kTag, s.str());
                    break;
                }
                g.canvasWidth = op.a;
                g.canvasHeight = op.b;
                // Opaque black until the host's cells arrive, rather than whatever the memory held.
                glDisable(GL_SCISSOR_TEST);
                glBindFramebuffer(GL_FRAMEBUFFER, g.canvasFbo);
                glClearColor(0, 0, 0, 1);
                glClear(GL_COLOR_BUFFER_BIT);
                g.redrawAll = true;
                break;
            }
            case CanvasOp::Tile:
                if (!g.canvas || uint64_t{op.a} + op.c > g.canvasWidth || uint64_t{op.b} + op.d > g.canvasHeight) break;
                glBindTexture(GL_TEXTURE_2D, g.canvas);
                glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(op.a), static_cast<GLint>(op.b),
                                static_cast<GLsizei>(op.c), static_cast<GLsizei>(op.d), GL_RGBA, GL_UNSIGNED_BYTE,
                                w.bytes.data() + op.offset);
                g.desktopDamage.push_back({op.a, op.b, int64_t{op.a} + op.c, int64_t{op.b} + op.d});
                break;
            case CanvasOp::Move: {
                const uint64_t cw = g.canvasWidth, ch = g.canvasHeight;
                if (!g.canvas || op.a + uint64_t{op.c} > cw || op.b + uint64_t{op.d} > ch ||
                    op.e + uint64_t{op.c} > cw || op.f + uint64_t{op.d} > ch)
                    break;
                if (!g.scratch) {
                    g.scratch = NewTexture(GL_RGBA8, GL_RGBA, g.canvasWidth, g.canvasHeight, nullptr, nullptr, true);
                    if (g.scratch) g.scratchFbo = FramebufferOf(g.scratch);
                    if (!g.scratchFbo) {
                        DeleteTexture(g.scratch);
                        break;
                    }
                }
                // Through the scratch texture, so that overlapping rectangles move correctly.
                const GLint sx = static_cast<GLint>(op.a), sy = static_cast<GLint>(op.b);
                const GLint mw = static_cast<GLint>(op.c), mh = static_cast<GLint>(op.d);
                const GLint dx = static_cast<GLint>(op.e), dy = static_cast<GLint>(op.f);
                glDisable(GL_SCISSOR_TEST);
                glBindFramebuffer(GL_READ_FRAMEBUFFER, g.canvasFbo);
                glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g.scratchFbo);
                glBlitFramebuffer(sx, sy, sx + mw, sy + mh, sx, sy, sx + mw, sy + mh, GL_COLOR_BUFFER_BIT, GL_NEAREST);
                glBindFramebuffer(GL_READ_FRAMEBUFFER, g.scratchFbo);
                glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g.canvasFbo);
                glBlitFramebuffer(sx, sy, sx + mw, sy + mh, dx, dy, dx + mw, dy + mh, GL_COLOR_BUFFER_BIT, GL_NEAREST);
                g.desktopDamage.push_back({dx, dy, int64_t{dx} + mw, int64_t{dy} + mh});
                break;
            }
        }
    }

    if (w.maskChanged) {
        const bool sameShape = g.mask && w.maskColumns == g.maskColumns && w.maskRows == g.maskRows &&
                               g.desk[0] == static_cast<float>(w.maskDesktopWidth) &&
                               g.desk[1] == static_cast<float>(w.maskDesktopHeight);
        if (sameShape) {
            glBindTexture(GL_TEXTURE_2D, g.mask);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(w.maskColumns),
                            static_cast<GLsizei>(w.maskRows), GL_RED, GL_UNSIGNED_BYTE, w.mask.data());
            // Cells whose owner changed; the composite clamps to the last column and row, so those
            // reach to the desktop's edge.
            for (uint32_t r = 0; r < w.maskRows; ++r)
                for (uint32_t c = 0; c < w.maskColumns; ++c) {
                    const size_t i = size_t{r} * w.maskColumns + c;
                    if (w.mask[i] == g.maskCopy[i]) continue;
                    const int64_t x0 = int64_t{c} * kCellSize, y0 = int64_t{r} * kCellSize;
                    const int64_t x1 = c + 1 == w.maskColumns ? w.maskDesktopWidth : x0 + kCellSize;
                    const int64_t y1 = r + 1 == w.maskRows ? w.maskDesktopHeight : y0 + kCellSize;
                    g.desktopDamage.push_back({x0, y0, x1, y1});
                }
        } else {
            DeleteTexture(g.mask);
            g.mask = NewTexture(GL_R8, GL_RED, w.maskColumns, w.maskRows, w.mask.data(), nullptr);
            g.maskColumns = g.mask ? w.maskColumns : 0;
            g.maskRows = g.mask ? w.maskRows : 0;
            g.redrawAll = true;
        }
        g.maskCopy = w.mask;
        g.desk[0] = static_cast<float>(w.maskDesktopWidth);
        g.desk[1] = static_cast<float>(w.maskDesktopHeight);
        g.desk[2] = static_cast<float>(w.maskColumns - 1);
        g.desk[3] = static_cast<float>(w.maskRows - 1);
    }

    if (w.videoChanged) {
        if (!g.luma || !g.chroma || w.videoWidth != g.videoWidth || w.videoHeight != g.videoHeight) {
            DeleteTexture(g.luma);
            DeleteTexture(g.chroma);
            g.luma = NewTexture(GL_R8, GL_RED, w.videoWidth, w.videoHeight, w.video.data(), nullptr);
            g.chroma = NewTexture(GL_RG8, GL_RG, w.videoWidth / 2, w.videoHeight / 2,
                                  w.video.data() + size_t{w.videoWidth} * w.videoHeight, nullptr);
            if (!g.luma || !g.chroma) {
                DeleteTexture(g.luma);
                DeleteTexture(g.chroma);
            }
            g.videoWidth = g.luma ? w.videoWidth : 0;
            g.videoHeight = g.luma ? w.videoHeight : 0;
        } else {
            glBindTexture(GL_TEXTURE_2D, g.luma);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(w.videoWidth),
                            static_cast<GLsizei>(w.videoHeight), GL_RED, GL_UNSIGNED_BYTE, w.video.data());
            glBindTexture(GL_TEXTURE_2D, g.chroma);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(w.videoWidth / 2),
                            static_cast<GLsizei>(w.videoHeight / 2), GL_RG, GL_UNSIGNED_BYTE,
                            w.video.data() + size_t{w.videoWidth} * w.videoHeight);
        }
    }
    g.videoAvailable = w.videoAvailable;

    // The video is stretched over the whole desktop: a new frame changes every video cell.
    if (w.videoChanged && g.CompositeMode() && !g.redrawAll) {
        const float deskW = g.desk[0], deskH = g.desk[1];
        for (uint32_t r = 0; r < g.maskRows; ++r)
            for (uint32_t c = 0; c < g.maskColumns; ++c) {
                if (g.maskCopy[size_t{r} * g.maskColumns + c] != 0) continue;
                const int64_t x0 = int64_t{c} * kCellSize, y0 = int64_t{r} * kCellSize;
                const int64_t x1 = c + 1 == g.maskColumns ? static_cast<int64_t>(deskW) : x0 + kCellSize;
                const int64_t y1 = r + 1 == g.maskRows ? static_cast<int64_t>(deskH) : y0 + kCellSize;
                g.desktopDamage.push_back({x0, y0, x1, y1});
            }
    }

    if (g.pointer.shapeChanged) {
        DeleteTexture(g.shape);
        g.shape = NewTexture(GL_RGBA8, GL_RGBA, g.pointer.shapeWidth, g.pointer.shapeHeight, g.pointer.shape.data(),
                             nullptr, true);
        g.pointerRedraw = true;  // the pointer's pixels change even where it stays
    }
}

// Where the pointer lands in a window of w × h with the given fit, or not drawn.
static PointerPlace PlacePointer(const CursorUpdatePacket& p, bool shapeExists, const LetterboxFit& fit,
                                 uint32_t desktopWidth, uint32_t desktopHeight, bool shadersExist) {
    PointerPlace place;
    if (p.visible == 0 || desktopWidth == 0 || desktopHeight == 0 || !shapeExists || !shadersExist || fit.scale <= 0)
        return place;
    const float w = static_cast<float>(p.width ? p.width : kDefaultPointerSize);
    const float h = static_cast<float>(p.height ? p.height : kDefaultPointerSize);
    const float x = static_cast<float>(p.x), y = static_cast<float>(p.y);
    place.drawn = true;
    place.left = x * fit.scale + fit.left;
    place.top = y * fit.scale + fit.top;
    place.right = (x + w) * fit.scale + fit.left;
    place.bottom = (y + h) * fit.scale + fit.top;
    return place;
}

static void SetQuad(const gl::Program& program, float left, float top, float right, float bottom, uint32_t cw,
                    uint32_t ch) {
    const float w = static_cast<float>(cw), h = static_cast<float>(ch);
    glUniform4f(program.rect, left * 2 / w - 1, 1 - top * 2 / h, right * 2 / w - 1, 1 - bottom * 2 / h);
}

static void Scissor(const PixelRect& r, uint32_t windowHeight) {
    glScissor(r.x, static_cast<GLint>(windowHeight) - r.y - r.height, r.width, r.height);
}

static bool Contains(const PixelRect& outer, const PixelRect& inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

bool GlRenderer::DrawComposite() {
    Gpu& g = *gpu_;
    // Nothing is drawn, and nothing presented, before the canvas exists.
    if (!g.surfaceOk || !g.canvas || !g.shaders.desktop.id) return false;
    const LetterboxFit fit = FitLetterbox(g.width, g.height, g.canvasWidth, g.canvasHeight);
    const bool composite = g.CompositeMode();

    g.damage.Reset(g.width, g.height);
    if (g.frameStale || g.redrawAll || !g.target->KeepsContents() || composite != g.compositeShown) {
        g.damage.AddAll();
    } else {
        for (const auto& d : g.desktopDamage)
            g.damage.Add(WindowRectOfDesktopRect(fit, g.width, g.height, d[0], d[1], d[2], d[3]));
    }
    const PointerPlace pointer = g.pointer.overlay ? PlacePointer(g.pointer.packet, g.shape != 0, fit, g.canvasWidth,
                                                                  g.canvasHeight, g.shaders.cursor.id != 0)
                                                   : PointerPlace{};
    const auto pointerRect = [&](const PointerPlace& p) {
        return p.drawn ? WindowRectOfFloatRect(p.left, p.top, p.right, p.bottom, g.width, g.height) : PixelRect{};
    };
    if (!(pointer == g.pointerShown) || g.pointerRedraw) {
        g.damage.Add(pointerRect(g.pointerShown));
        g.damage.Add(pointerRect(pointer));
    }
    const std::vector<PixelRect> rects = g.damage.Rects(kMaxDamageRects);

    glBindFramebuffer(GL_FRAMEBUFFER, g.target->Framebuffer());
    glViewport(0, 0, static_cast<GLsizei>(g.width), static_cast<GLsizei>(g.height));
    glBindVertexArray(g.vao);
    glDisable(GL_BLEND);
    glEnable(GL_SCISSOR_TEST);
    glClearColor(0, 0, 0, 1);
    const PixelRect interior = LetterboxInterior(fit);
    for (const PixelRect& r : rects) {
        if (Contains(interior, r)) continue;  // the desktop covers it completely
        Scissor(r, g.height);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    if (fit.width >= 1 && fit.height >= 1 && !rects.empty()) {
        const gl::Program& program = composite ? g.shaders.composite : g.shaders.desktop;
        glUseProgram(program.id);
        SetQuad(program, fit.left, fit.top, fit.left + fit.width, fit.top + fit.height, g.width, g.height);
        Bind(gl::kUnitCanvas, g.canvas, g.linear);
        if (composite) {
            glUniform4fv(program.desk, 1, g.desk);
            Bind(gl::kUnitVideoLuma, g.luma, g.linear);
            Bind(gl::kUnitVideoChroma, g.chroma, g.linear);
            Bind(gl::kUnitMask, g.mask, g.point);
        }
        for (const PixelRect& r : rects) {
            Scissor(r, g.height);
            glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        }
    }
    if (pointer.drawn) {
        const PixelRect area = pointerRect(pointer);
        glUseProgram(g.shaders.cursor.id);
        SetQuad(g.shaders.cursor, pointer.left, pointer.top, pointer.right, pointer.bottom, g.width, g.height);
        Bind(gl::kUnitShape, g.shape, g.point);
        glEnable(GL_BLEND);
        glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ZERO);
        // Once per rectangle it touches: the rectangles are disjoint, so no pixel is blended twice.
        for (const PixelRect& r : rects) {
            if (!Intersects(r, area)) continue;
            Scissor(r, g.height);
            glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        }
        glDisable(GL_BLEND);
    }
    glDisable(GL_SCISSOR_TEST);
    glUseProgram(0);
    g.target->Present(rects);
    g.frameStale = false;
    g.compositeShown = composite;
    g.pointerShown = pointer;
    g.pointerRedraw = false;
    return true;
}

bool GlRenderer::DrawVideoPresent() {
    Gpu& g = *gpu_;
    if (!g.surfaceOk || !g.luma || !g.chroma || !g.shaders.video.id) return false;
    glBindFramebuffer(GL_FRAMEBUFFER, g.target->Framebuffer());
    glViewport(0, 0, static_cast<GLsizei>(g.width), static_cast<GLsizei>(g.height));
    glBindVertexArray(g.vao);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glUseProgram(g.shaders.video.id);
    Bind(gl::kUnitMainLuma, g.luma, g.linear);
    Bind(gl::kUnitMainChroma, g.chroma, g.linear);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    // The pointer is drawn whatever the overlay flag says.
    const LetterboxFit fit = FitLetterbox(g.width, g.height, g.canvasWidth, g.canvasHeight);
    const PointerPlace pointer =
        PlacePointer(g.pointer.packet, g.shape != 0, fit, g.canvasWidth, g.canvasHeight, g.shaders.cursor.id != 0);
    if (pointer.drawn) {
        glUseProgram(g.shaders.cursor.id);
        SetQuad(g.shaders.cursor, pointer.left, pointer.top, pointer.right, pointer.bottom, g.width, g.height);
        Bind(gl::kUnitShape, g.shape, g.point);
        glEnable(GL_BLEND);
        glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ZERO);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glDisable(GL_BLEND);
    }
    glUseProgram(0);
    const PixelRect whole{0, 0, static_cast<int32_t>(g.width), static_cast<int32_t>(g.height)};
    g.target->Present(std::span<const PixelRect>(&whole, 1));
    // The framebuffer now holds this picture, not the composition.
    g.frameStale = true;
    g.pointerShown = PointerPlace{};
    return true;
}

}  // namespace brelin
