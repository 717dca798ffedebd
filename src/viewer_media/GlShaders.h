#pragma once

// The compositor's GLSL programs. Internal to this folder; needs a current OpenGL 3.3 context.

#include <cstdint>

namespace brelin::gl {

// Texture units the programs sample from (the compositor's t0, t4, t5, t6 slots).
inline constexpr int kUnitCanvas = 0;
inline constexpr int kUnitVideoLuma = 4;
inline constexpr int kUnitVideoChroma = 5;
inline constexpr int kUnitMask = 6;
inline constexpr int kUnitShape = 0;
// PSMain reads the two video planes from the first two units.
inline constexpr int kUnitMainLuma = 0;
inline constexpr int kUnitMainChroma = 1;

struct Program {
    uint32_t id = 0;
    int rect = -1;  // vec4 rectangle uniform of the quad vertex shader (left, top, right, bottom in NDC)
    int desk = -1;  // vec4 composite constants
};

struct Shaders {
    Program video;      // VSMain + PSMain: NV12 over the whole window
    Program desktop;    // quad + PSDesktop: the canvas alone
    Program composite;  // quad + PSComposite: canvas or video per cell
    Program cursor;     // CursorVS + CursorPS: the pointer shape

    // Compiles and links every program; on a failure logs the compiler's or linker's message
    // after its prefix and returns false. swapRedBlue: the programs write blue into the red
    // channel and red into the blue one (see GlTarget::SwapsRedAndBlue).
    bool Create(bool swapRedBlue);
    void Destroy();
};

}  // namespace brelin::gl
