#include "viewer_media/GlCommon.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/Log.h"

namespace brelin::gl {

std::string Hex(uint32_t value) {
    std::ostringstream s;
    s << "0x" << std::hex << value;
    return s.str();
}

bool HasExtension(const char* name) {
    GLint count = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &count);
    for (GLint i = 0; i < count; ++i) {
        const char* e = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
        if (e && std::strcmp(e, name) == 0) return true;
    }
    return false;
}

static bool ListHas(const char* list, const char* name) {
    if (!list) return false;
    const size_t n = std::strlen(name);
    for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += n) {
        const bool startOk = p == list || p[-1] == ' ';
        const bool endOk = p[n] == '\0' || p[n] == ' ';
        if (startOk && endOk) return true;
    }
    return false;
}

bool EglContext::DisplayHasExtension(const char* name) const {
    return display != EGL_NO_DISPLAY && ListHas(eglQueryString(display, EGL_EXTENSIONS), name);
}

static bool LogEglFailure(const char* call) {
    std::ostringstream s;
    s << call << " failed: " << Hex(static_cast<uint32_t>(eglGetError()));
    Log(Error, kLogTag, s.str());
    return false;
}

bool EglContext::Open(EGLenum platform, void* nativeDisplay, const EGLAttrib* platformAttribs, bool windowConfig,
                      uint32_t visualId) {
    if (!ListHas(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_EXT_platform_base")) {
        Log(Error, kLogTag, "EGL has no platform displays (EGL_EXT_platform_base missing).");
        return false;
    }
    display = eglGetPlatformDisplay(platform, nativeDisplay, platformAttribs);
    if (display == EGL_NO_DISPLAY) return LogEglFailure("eglGetPlatformDisplay");
    EGLint major = 0, minor = 0;
    if (!eglInitialize(display, &major, &minor)) {
        LogEglFailure("eglInitialize");
        display = EGL_NO_DISPLAY;
        return false;
    }
    if (!eglBindAPI(EGL_OPENGL_API)) {
        LogEglFailure("eglBindAPI");
        Close();
        return false;
    }

    const EGLint surfaceBits = windowConfig ? EGL_WINDOW_BIT : 0;
    const EGLint wanted[] = {EGL_SURFACE_TYPE,    surfaceBits,    EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                             EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    EGLint count = 0;
    eglChooseConfig(display, wanted, nullptr, 0, &count);
    std::vector<EGLConfig> configs(static_cast<size_t>(std::max<EGLint>(count, 0)));
    if (count > 0) eglChooseConfig(display, wanted, configs.data(), count, &count);
    configs.resize(static_cast<size_t>(std::max<EGLint>(count, 0)));
    config = nullptr;
    // Prefer the window's visual, then a config that keeps the back buffer across swaps.
    int bestScore = -1;
    for (EGLConfig c : configs) {
        EGLint visual = 0, type = 0;
        eglGetConfigAttrib(display, c, EGL_NATIVE_VISUAL_ID, &visual);
        eglGetConfigAttrib(display, c, EGL_SURFACE_TYPE, &type);
        if (windowConfig && visualId != 0 && static_cast<uint32_t>(visual) != visualId) continue;
        const int score = (type & EGL_SWAP_BEHAVIOR_PRESERVED_BIT) ? 1 : 0;
        if (score > bestScore) {
            bestScore = score;
            config = c;
        }
    }
    if (!config && (windowConfig || !DisplayHasExtension("EGL_KHR_no_config_context"))) {
        std::ostringstream s;
        s << "eglChooseConfig found no OpenGL config" << (windowConfig ? " for the window's visual " : "")
          << (windowConfig ? Hex(visualId) : std::string()) << ".";
        Log(Error, kLogTag, s.str());
        Close();
        return false;
    }

    const EGLint contextAttribs[] = {
        EGL_CONTEXT_MAJOR_VERSION,           3,       EGL_CONTEXT_MINOR_VERSION, 3, EGL_CONTEXT_OPENGL_PROFILE_MASK,
        EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    context = eglCreateContext(display, config ? config : EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, contextAttribs);
    if (context == EGL_NO_CONTEXT) {
        LogEglFailure("eglCreateContext");
        Close();
        return false;
    }
    return true;
}

void EglContext::Close() {
    if (display == EGL_NO_DISPLAY) return;
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
    context = EGL_NO_CONTEXT;
    eglReleaseThread();
    display = EGL_NO_DISPLAY;
    config = nullptr;
}

SharedXConnection XConnectionForEgl(const std::string& display) {
    struct Entry {
        std::string name;
        xcb_connection_t* connection;
        int screen;
    };
    static std::mutex mutex;
    static std::vector<Entry> entries;  // never released: EGL displays on them live as long
    std::lock_guard<std::mutex> lock(mutex);
    for (const Entry& e : entries)
        if (e.name == display && !xcb_connection_has_error(e.connection)) return {e.connection, e.screen};
    int screen = 0;
    xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen);
    if (!c) return {};
    entries.push_back({display, c, screen});  // kept even when broken, as EGL may refer to it
    if (xcb_connection_has_error(c)) return {};
    return {c, screen};
}

bool FrameBuffer::Create(uint32_t w, uint32_t h) {
    Destroy();
    while (glGetError() != GL_NO_ERROR) {
    }
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(w), static_cast<GLsizei>(h), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, nullptr);
    GLenum error = glGetError();
    if (error == GL_NO_ERROR) {
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
        if (status != GL_FRAMEBUFFER_COMPLETE) error = status;
    }
    if (error != GL_NO_ERROR) {
        std::ostringstream s;
        s << "Framebuffer resize failed: " << Hex(error);
        Log(Error, kLogTag, s.str());
        Destroy();
        return false;
    }
    width = w;
    height = h;
    return true;
}

void FrameBuffer::Destroy() {
    if (fbo) glDeleteFramebuffers(1, &fbo);
    if (texture) glDeleteTextures(1, &texture);
    fbo = 0;
    texture = 0;
    width = 0;
    height = 0;
}

void FrameBuffer::Read(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* dst, size_t dstStride, bool invert) const {
    if (!fbo || w <= 0 || h <= 0) return;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(dstStride / 4));
    const GLint glY = static_cast<GLint>(height) - y - h;
    if (invert) {
        glPixelStorei(GL_PACK_INVERT_MESA, GL_TRUE);
        glReadPixels(x, glY, w, h, GL_RGBA, GL_UNSIGNED_BYTE, dst);
        glPixelStorei(GL_PACK_INVERT_MESA, GL_FALSE);
    } else {
        // OpenGL returns the bottom row first: read, then turn the rows around.
        glReadPixels(x, glY, w, h, GL_RGBA, GL_UNSIGNED_BYTE, dst);
        std::vector<uint8_t> row(static_cast<size_t>(w) * 4);
        for (int32_t top = 0, bottom = h - 1; top < bottom; ++top, --bottom) {
            uint8_t* a = dst + static_cast<size_t>(top) * dstStride;
            uint8_t* b = dst + static_cast<size_t>(bottom) * dstStride;
            std::memcpy(row.data(), a, row.size());
            std::memcpy(a, b, row.size());
            std::memcpy(b, row.data(), row.size());
        }
    }
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
}

bool IsSoftwareRenderer() {
    const char* r = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    if (!r) return false;
    const std::string renderer(r);
    return renderer.find("llvmpipe") != std::string::npos || renderer.find("softpipe") != std::string::npos ||
           renderer.find("swrast") != std::string::npos;
}

}  // namespace brelin::gl
