#include "viewer_media/GlTarget.h"

#include <algorithm>

#include "base/Log.h"
#include "viewer_media/GlCommon.h"

namespace brelin {

struct OffscreenGlTarget::Egl {
    gl::EglContext context;
    gl::FrameBuffer frame;
};

OffscreenGlTarget::OffscreenGlTarget() : egl_(std::make_unique<Egl>()) {}

OffscreenGlTarget::~OffscreenGlTarget() = default;

bool OffscreenGlTarget::Open(uint32_t width, uint32_t height) {
    if (!egl_->context.Open(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr, false, 0)) return false;
    if (!eglMakeCurrent(egl_->context.display, EGL_NO_SURFACE, EGL_NO_SURFACE, egl_->context.context)) {
        Log(Error, gl::kLogTag, "eglMakeCurrent failed: " + gl::Hex(static_cast<uint32_t>(eglGetError())));
        egl_->context.Close();
        return false;
    }
    packInvert_ = gl::HasExtension("GL_MESA_pack_invert");
    if (!Resize(width, height)) {
        Close();
        return false;
    }
    return true;
}

void OffscreenGlTarget::Close() {
    egl_->frame.Destroy();
    egl_->context.Close();
}

bool OffscreenGlTarget::Resize(uint32_t width, uint32_t height) {
    if (!egl_->frame.Create(width, height)) return false;
    std::lock_guard<std::mutex> lock(pictureMutex_);
    picture_.width = width;
    picture_.height = height;
    picture_.bgra.assign(static_cast<size_t>(width) * height * 4, 0);
    return true;
}

uint32_t OffscreenGlTarget::Framebuffer() const {
    return egl_->frame.fbo;
}

bool OffscreenGlTarget::KeepsContents() const {
    return true;
}

void OffscreenGlTarget::Present(std::span<const PixelRect> damage) {
    std::lock_guard<std::mutex> lock(pictureMutex_);
    const size_t stride = static_cast<size_t>(picture_.width) * 4;
    for (const PixelRect& r : damage) {
        const int32_t x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
        const int32_t x1 = std::min<int32_t>(r.x + r.width, static_cast<int32_t>(picture_.width));
        const int32_t y1 = std::min<int32_t>(r.y + r.height, static_cast<int32_t>(picture_.height));
        if (x1 <= x0 || y1 <= y0) continue;
        uint8_t* dst = picture_.bgra.data() + static_cast<size_t>(y0) * stride + static_cast<size_t>(x0) * 4;
        egl_->frame.Read(x0, y0, x1 - x0, y1 - y0, dst, stride, packInvert_);
    }
    ++picture_.presents;
}

std::string OffscreenGlTarget::Describe() const {
    return "off-screen framebuffer, read back on present";
}

OffscreenGlTarget::Picture OffscreenGlTarget::Snapshot() const {
    std::lock_guard<std::mutex> lock(pictureMutex_);
    return picture_;
}

}  // namespace brelin
