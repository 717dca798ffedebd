#pragma once

// OpenGL and EGL headers and the helpers the renderer's targets share. Internal to this folder.

#include <EGL/egl.h>
#include <EGL/eglext.h>
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <cstdint>
#include <string>

#ifndef GL_PACK_INVERT_MESA
#define GL_PACK_INVERT_MESA 0x8758
#endif

namespace brelin::gl {

inline constexpr const char* kLogTag = "GlRenderer";

// "0x" and the value in lower-case hexadecimal.
std::string Hex(uint32_t value);

// Whether the current context lists the extension.
bool HasExtension(const char* name);

// An OpenGL 3.3 core context on an EGL display. Open logs its own failures.
//
// Displays are never terminated: EGL has one display per native display and process, shared by
// every context on it, and Mesa leaves its driver's process-wide state behind when the last
// display goes and the driver is unloaded. A display stays initialised for the process's life.
struct EglContext {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;
    EGLContext context = EGL_NO_CONTEXT;

    // visualId 0 asks for no particular window visual; windowConfig asks for a config that can
    // make window surfaces for that visual.
    bool Open(EGLenum platform, void* nativeDisplay, const EGLAttrib* platformAttribs, bool windowConfig,
              uint32_t visualId);
    bool DisplayHasExtension(const char* name) const;
    // Releases the context (and the calling thread's EGL state); the display stays.
    void Close();
};

// The process's connection to an X display (empty: $DISPLAY) that EGL displays of the XCB
// platform are made on, kept for the process's life like those displays; nullptr when the
// display cannot be reached.
struct SharedXConnection {
    void* connection = nullptr;  // xcb_connection_t*
    int screen = 0;
};
SharedXConnection XConnectionForEgl(const std::string& display);

// A colour framebuffer object of a given size: the picture a target keeps between presents. The
// renderer writes it with red and blue exchanged, so that its bytes are B, G, R, A in memory and
// reading it back is a plain copy (an RGBA8 texture is stored R, G, B, A; converting on every read
// doubles its cost under Mesa's software rasteriser).
struct FrameBuffer {
    GLuint fbo = 0;
    GLuint texture = 0;
    uint32_t width = 0;
    uint32_t height = 0;

    // (Re)creates it; on failure logs "Framebuffer resize failed: 0x.." and leaves it empty.
    bool Create(uint32_t w, uint32_t h);
    void Destroy();
    // Reads rect (window coordinates, top-left origin) into dst as B, G, R, A bytes, rows
    // top-down, dstStride bytes apart. invert: GL_MESA_pack_invert is available.
    void Read(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* dst, size_t dstStride, bool invert) const;
};

// Software rasterisers: reading frames back costs no more than drawing them.
bool IsSoftwareRenderer();

}  // namespace brelin::gl
