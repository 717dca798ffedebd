#include "host_media/I420Conversion.h"

#include <cstring>

namespace brelin {

namespace {

// Plain loops over one row that the compiler turns into vector code. Every sum of the formulas
// fits in 16 bits (luma at most 220 * 255 + 128 = 56228, chroma within +-28815), so the
// arithmetic is done modulo 2^16 in 16-bit lanes, which gives the exact values.
inline uint16_t Luma(uint32_t px) {
    const uint16_t b = px & 0xff, g = (px >> 8) & 0xff, r = (px >> 16) & 0xff;
    const uint16_t sum = static_cast<uint16_t>(16 * b + 157 * g + 47 * r + 128);
    return static_cast<uint16_t>((sum >> 8) + 16);  // at most 235
}

inline uint8_t Clamp255(int16_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

void LumaRow(const uint8_t* __restrict src, uint8_t* __restrict y, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x) {
        uint32_t px;
        std::memcpy(&px, src + 4 * x, 4);
        y[x] = static_cast<uint8_t>(Luma(px));
    }
}

void ChromaRow(const uint8_t* __restrict src, uint8_t* __restrict u, uint8_t* __restrict v, uint32_t chromaWidth) {
    for (uint32_t x = 0; x < chromaWidth; ++x) {
        uint32_t px;
        std::memcpy(&px, src + 8 * x, 4);
        const uint16_t b = px & 0xff, g = (px >> 8) & 0xff, r = (px >> 16) & 0xff;
        const int16_t su = static_cast<int16_t>(static_cast<uint16_t>(112 * b - 87 * g - 26 * r + 128));
        const int16_t sv = static_cast<int16_t>(static_cast<uint16_t>(112 * r - 102 * g - 10 * b + 128));
        u[x] = Clamp255(static_cast<int16_t>((su >> 8) + 128));
        v[x] = Clamp255(static_cast<int16_t>((sv >> 8) + 128));
    }
}

}  // namespace

// Built for AVX2 as well as the baseline, chosen at load time: the same loops run about three times
// faster in 256-bit lanes.
__attribute__((target_clones("avx2", "default"))) void ConvertBgraToI420(const uint8_t* bgra, size_t pitch,
                                                                         uint32_t width, uint32_t height,
                                                                         const I420Planes& out) {
    const uint32_t chromaWidth = width / 2;  // full blocks; an odd last column is done below
    for (uint32_t row = 0; row < height; ++row) {
        const uint8_t* src = bgra + row * pitch;
        LumaRow(src, out.y + row * out.yStride, width);
        if (row % 2 == 0) {
            uint8_t* u = out.u + (row / 2) * out.uvStride;
            uint8_t* v = out.v + (row / 2) * out.uvStride;
            ChromaRow(src, u, v, chromaWidth);
            if (width % 2) ChromaRow(src + size_t{chromaWidth} * 8, u + chromaWidth, v + chromaWidth, 1);
        }
    }
}

}  // namespace brelin
