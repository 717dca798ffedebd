#pragma once

// BGRA to I420 for the H.264 encoder, with integer BT.709 limited-range formulas (B, G, R the
// pixel's bytes, arithmetic shifts):
//   Y = ((16 B + 157 G + 47 R + 128) >> 8) + 16
//   U = ((112 B - 87 G - 26 R + 128) >> 8) + 128, clamped to 0..255
//   V = ((112 R - 102 G - 10 B + 128) >> 8) + 128, clamped to 0..255
// U and V come from the top-left pixel of each 2 x 2 block. The viewer's renderer converts back
// with the same matrix.

#include <cstddef>
#include <cstdint>

namespace brelin {

struct I420Planes {
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
    size_t yStride = 0;
    size_t uvStride = 0;  // chroma planes are (width + 1) / 2 by (height + 1) / 2
};

// bgra: top-down rows of width * 4 bytes, pitch bytes apart (pitch >= width * 4).
void ConvertBgraToI420(const uint8_t* bgra, size_t pitch, uint32_t width, uint32_t height, const I420Planes& out);

}  // namespace brelin
