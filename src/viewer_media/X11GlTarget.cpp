// The renderer's target on an X11 window: EGL on the window's display, frames shown either by
// MIT-SHM puts of the changed rectangles (a software renderer draws into memory anyway, and
// Mesa's EGL on X11 offers neither swap-with-damage nor buffer age, so a swap would send the whole
// window every time) or by an EGL window surface.

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/Log.h"
#include "viewer_media/GlCommon.h"
#include "viewer_media/GlTarget.h"

namespace brelin {
namespace {

class X11GlTarget : public GlTarget {
public:
    X11GlTarget(std::string display, uint32_t window, X11PresentMode mode)
        : displayName_(std::move(display)), window_(window), mode_(mode) {}
    ~X11GlTarget() override { Disconnect(); }

    bool Open(uint32_t width, uint32_t height) override;
    void Close() override;
    bool Resize(uint32_t width, uint32_t height) override;
    uint32_t Framebuffer() const override { return shmMode_ ? frame_.fbo : 0; }
    bool SwapsRedAndBlue() const override { return shmMode_; }
    bool KeepsContents() const override { return shmMode_ ? frame_.fbo != 0 : preserved_; }
    void Present(std::span<const PixelRect> damage) override;
    // None once the connection broke: its descriptor would stay readable for ever.
    int EventFd() const override {
        return conn_ && !xcb_connection_has_error(conn_) ? xcb_get_file_descriptor(conn_) : -1;
    }
    bool HandleEvents() override;
    bool Tearing() const override { return shmMode_ || swapIntervalZero_; }
    std::string Describe() const override;

private:
    bool Connect();
    void Disconnect();
    bool ShmUsable(std::string* why) const;
    bool OpenShm(uint32_t width, uint32_t height);
    bool OpenSurface();
    bool AttachSegment(size_t bytes);
    void DetachSegment();
    static void RoundTrip(xcb_connection_t* conn);

    std::string displayName_;
    xcb_window_t window_;
    X11PresentMode mode_;
    xcb_connection_t* conn_ = nullptr;
    int screenNumber_ = 0;
    uint8_t depth_ = 0;
    xcb_visualid_t visual_ = 0;
    gl::EglContext egl_;
    bool software_ = false;
    bool shmMode_ = false;

    // Shared-memory presents.
    gl::FrameBuffer frame_;
    bool packInvert_ = false;
    xcb_gcontext_t gc_ = 0;
    xcb_shm_seg_t segment_ = 0;
    uint8_t* shmMemory_ = nullptr;
    size_t shmBytes_ = 0;

    // EGL window surface, on the process's shared connection for EGL.
    xcb_connection_t* eglConn_ = nullptr;
    EGLSurface surface_ = EGL_NO_SURFACE;
    bool preserved_ = false;
    bool swapIntervalZero_ = false;
    PFNEGLSWAPBUFFERSWITHDAMAGEKHRPROC swapWithDamage_ = nullptr;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
};

bool X11GlTarget::Connect() {
    conn_ = xcb_connect(displayName_.empty() ? nullptr : displayName_.c_str(), &screenNumber_);
    if (!conn_ || xcb_connection_has_error(conn_)) {
        std::ostringstream s;
        s << "Cannot connect to X display \"" << (displayName_.empty() ? "$DISPLAY" : displayName_) << "\".";
        Log(Error, gl::kLogTag, s.str());
        Disconnect();
        return false;
    }
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window_), nullptr);
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window_), nullptr);
    const bool found = attributes && geometry;
    if (found) {
        visual_ = attributes->visual;
        depth_ = geometry->depth;
    }
    std::free(attributes);
    std::free(geometry);
    if (!found) {
        Log(Error, gl::kLogTag, "X11 window " + gl::Hex(window_) + " not found.");
        Disconnect();
        return false;
    }
    // Expose events on this connection tell the render thread to draw the whole picture again;
    // the mask is this client's own and leaves the window owner's selection alone.
    const uint32_t mask = XCB_EVENT_MASK_EXPOSURE;
    xcb_change_window_attributes(conn_, window_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(conn_);
    return true;
}

void X11GlTarget::Disconnect() {
    if (conn_) xcb_disconnect(conn_);
    conn_ = nullptr;
}

bool X11GlTarget::ShmUsable(std::string* why) const {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_shm_id);
    if (!ext || !ext->present) {
        *why = "the X server has no MIT-SHM";
        return false;
    }
    // The read-back pixels are B, G, R, X bytes: the window must be a 24-bit true-colour window
    // stored in 32 bits with red in the high byte.
    if (depth_ != 24) {
        *why = "the window is not 24 bits deep";
        return false;
    }
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    bool bpp32 = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == 24) bpp32 = f.data->bits_per_pixel == 32;
    bool visualOk = false;
    for (auto s = xcb_setup_roots_iterator(setup); s.rem; xcb_screen_next(&s))
        for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem; xcb_depth_next(&d))
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
                if (v.data->visual_id == visual_)
                    visualOk = v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xff0000 &&
                               v.data->green_mask == 0xff00 && v.data->blue_mask == 0xff;
    if (!bpp32 || !visualOk) {
        *why = "the window's visual is not 32-bit BGRX";
        return false;
    }
    return true;
}

bool X11GlTarget::Open(uint32_t width, uint32_t height) {
    if (!Connect()) return false;
    width_ = width;
    height_ = height;
    if (mode_ != X11PresentMode::EglSurface) {
        // Frames drawn into a framebuffer object need no window-system surface: a context of
        // Mesa's surfaceless platform serves.
        const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
        const bool surfacelessPlatform = client && std::strstr(client, "EGL_MESA_platform_surfaceless");
        std::string why = "EGL has no surfaceless platform";
        bool contextOk = false;
        if (surfacelessPlatform || mode_ == X11PresentMode::SharedMemory) {
            contextOk = egl_.Open(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr, false, 0) &&
                        eglMakeCurrent(egl_.display, EGL_NO_SURFACE, EGL_NO_SURFACE, egl_.context);
            if (!contextOk) why = "no surfaceless OpenGL context";
        }
        if (contextOk) {
            software_ = gl::IsSoftwareRenderer();
            if ((mode_ == X11PresentMode::SharedMemory || software_) && ShmUsable(&why) && OpenShm(width, height))
                return true;
        }
        if (mode_ == X11PresentMode::SharedMemory) {
            Log(Error, gl::kLogTag, "MIT-SHM presents are not possible: " + why + ".");
            Close();
            return false;
        }
        egl_.Close();
    }
    if (!OpenSurface()) {
        Close();
        return false;
    }
    return true;
}

bool X11GlTarget::OpenShm(uint32_t width, uint32_t height) {
    shmMode_ = true;
    packInvert_ = gl::HasExtension("GL_MESA_pack_invert");
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, window_, 0, nullptr);
    if (Resize(width, height)) return true;
    xcb_free_gc(conn_, gc_);
    gc_ = 0;
    shmMode_ = false;
    return false;
}

bool X11GlTarget::OpenSurface() {
    shmMode_ = false;
    const gl::SharedXConnection shared = gl::XConnectionForEgl(displayName_);
    if (!shared.connection) {
        Log(Error, gl::kLogTag, "Cannot connect to X display for EGL.");
        return false;
    }
    eglConn_ = static_cast<xcb_connection_t*>(shared.connection);
    const EGLAttrib platformAttribs[] = {EGL_PLATFORM_XCB_SCREEN_EXT, shared.screen, EGL_NONE};
    if (!egl_.Open(EGL_PLATFORM_XCB_EXT, eglConn_, platformAttribs, true, visual_)) return false;
    if (!egl_.config) {
        Log(Error, gl::kLogTag, "eglCreateWindowSurface failed: no config for the window's visual.");
        return false;
    }
    xcb_window_t window = window_;
    surface_ = eglCreatePlatformWindowSurface(egl_.display, egl_.config, &window, nullptr);
    if (surface_ == EGL_NO_SURFACE) {
        Log(Error, gl::kLogTag, "eglCreateWindowSurface failed: " + gl::Hex(static_cast<uint32_t>(eglGetError())));
        return false;
    }
    if (!eglMakeCurrent(egl_.display, surface_, surface_, egl_.context)) {
        Log(Error, gl::kLogTag, "eglMakeCurrent failed: " + gl::Hex(static_cast<uint32_t>(eglGetError())));
        return false;
    }
    EGLint type = 0;
    eglGetConfigAttrib(egl_.display, egl_.config, EGL_SURFACE_TYPE, &type);
    preserved_ = (type & EGL_SWAP_BEHAVIOR_PRESERVED_BIT) &&
                 eglSurfaceAttrib(egl_.display, surface_, EGL_SWAP_BEHAVIOR, EGL_BUFFER_PRESERVED);
    swapIntervalZero_ = eglSwapInterval(egl_.display, 0);
    if (egl_.DisplayHasExtension("EGL_KHR_swap_buffers_with_damage"))
        swapWithDamage_ =
            reinterpret_cast<PFNEGLSWAPBUFFERSWITHDAMAGEKHRPROC>(eglGetProcAddress("eglSwapBuffersWithDamageKHR"));
    else if (egl_.DisplayHasExtension("EGL_EXT_swap_buffers_with_damage"))
        swapWithDamage_ =
            reinterpret_cast<PFNEGLSWAPBUFFERSWITHDAMAGEKHRPROC>(eglGetProcAddress("eglSwapBuffersWithDamageEXT"));
    return true;
}

void X11GlTarget::Close() {
    if (shmMode_) {
        DetachSegment();
        if (gc_) xcb_free_gc(conn_, gc_);
        gc_ = 0;
        frame_.Destroy();
        shmMode_ = false;
    }
    if (surface_ != EGL_NO_SURFACE) {
        eglMakeCurrent(egl_.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroySurface(egl_.display, surface_);
        surface_ = EGL_NO_SURFACE;
    }
    egl_.Close();
    Disconnect();
}

void X11GlTarget::RoundTrip(xcb_connection_t* conn) {
    std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
}

bool X11GlTarget::AttachSegment(size_t bytes) {
    DetachSegment();
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
        Log(Error, gl::kLogTag, "shmget failed for the present buffer.");
        return false;
    }
    void* memory = shmat(id, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        Log(Error, gl::kLogTag, "shmat failed for the present buffer.");
        return false;
    }
    segment_ = xcb_generate_id(conn_);
    xcb_generic_error_t* error = xcb_request_check(conn_, xcb_shm_attach_checked(conn_, segment_, id, 0));
    // Removed at once: the segment lives while attached here and in the server, and no crash can
    // leave it behind.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
        std::free(error);
        shmdt(memory);
        segment_ = 0;
        Log(Error, gl::kLogTag, "The X server could not attach the present buffer (MIT-SHM).");
        return false;
    }
    shmMemory_ = static_cast<uint8_t*>(memory);
    shmBytes_ = bytes;
    return true;
}

void X11GlTarget::DetachSegment() {
    if (!shmMemory_) return;
    xcb_shm_detach(conn_, segment_);
    RoundTrip(conn_);
    shmdt(shmMemory_);
    shmMemory_ = nullptr;
    shmBytes_ = 0;
    segment_ = 0;
}

bool X11GlTarget::Resize(uint32_t width, uint32_t height) {
    width_ = width;
    height_ = height;
    if (!shmMode_) return true;  // the window surface follows the window's own size
    if (!frame_.Create(width, height)) return false;
    const size_t bytes = static_cast<size_t>(width) * height * 4;
    if (bytes > shmBytes_ && !AttachSegment(bytes)) {
        frame_.Destroy();
        return false;
    }
    return true;
}

void X11GlTarget::Present(std::span<const PixelRect> damage) {
    if (!shmMode_) {
        if (surface_ == EGL_NO_SURFACE) return;
        if (swapWithDamage_ && !damage.empty()) {
            std::vector<EGLint> rects;
            rects.reserve(damage.size() * 4);
            for (const PixelRect& r : damage) {
                rects.push_back(r.x);
                rects.push_back(static_cast<EGLint>(height_) - r.y - r.height);  // bottom-left origin
                rects.push_back(r.width);
                rects.push_back(r.height);
            }
            swapWithDamage_(egl_.display, surface_, rects.data(), static_cast<EGLint>(damage.size()));
        } else {
            eglSwapBuffers(egl_.display, surface_);
        }
        // Shown once the server has taken the frame (EGL sends it on the shared connection); also
        // keeps frames from queueing up there.
        RoundTrip(eglConn_);
        return;
    }
    if (!frame_.fbo || !shmMemory_) return;
    const size_t stride = static_cast<size_t>(frame_.width) * 4;
    bool any = false;
    for (const PixelRect& r : damage) {
        const int32_t x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
        const int32_t x1 = std::min<int32_t>(r.x + r.width, static_cast<int32_t>(frame_.width));
        const int32_t y1 = std::min<int32_t>(r.y + r.height, static_cast<int32_t>(frame_.height));
        if (x1 <= x0 || y1 <= y0) continue;
        uint8_t* dst = shmMemory_ + static_cast<size_t>(y0) * stride + static_cast<size_t>(x0) * 4;
        frame_.Read(x0, y0, x1 - x0, y1 - y0, dst, stride, packInvert_);
        // The rectangles are disjoint, so the server may copy this one while the next is read.
        xcb_shm_put_image(conn_, window_, gc_, static_cast<uint16_t>(frame_.width),
                          static_cast<uint16_t>(frame_.height), static_cast<uint16_t>(x0), static_cast<uint16_t>(y0),
                          static_cast<uint16_t>(x1 - x0), static_cast<uint16_t>(y1 - y0), static_cast<int16_t>(x0),
                          static_cast<int16_t>(y0), depth_, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment_, 0);
        any = true;
    }
    // The next present writes into the same memory: wait until the server has copied it out.
    if (any) RoundTrip(conn_);
}

bool X11GlTarget::HandleEvents() {
    if (!conn_) return false;
    bool exposed = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
        if ((event->response_type & 0x7f) == XCB_EXPOSE) exposed = true;
        std::free(event);
    }
    return exposed;
}

std::string X11GlTarget::Describe() const {
    std::ostringstream s;
    s << "X11 window " << gl::Hex(window_) << ", ";
    if (shmMode_)
        s << "MIT-SHM puts of the changed rectangles";
    else
        s << "EGL window surface, " << (swapWithDamage_ ? "swaps with damage" : "full swaps")
          << (preserved_ ? ", back buffer preserved" : ", whole frame drawn each time");
    const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    if (renderer) s << " (" << renderer << ")";
    return s.str();
}

}  // namespace

std::unique_ptr<GlTarget> CreateX11GlTarget(const std::string& display, uint32_t window, X11PresentMode mode) {
    return std::make_unique<X11GlTarget>(display, window, mode);
}

}  // namespace brelin
