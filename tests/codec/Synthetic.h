#pragma once

// Small synthetic screen images for the codec tests, so that they run without the corpus.

#include <cstdint>
#include <random>
#include <vector>

namespace orlith::test {

struct Bgra {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;  // pitch width * 4

    Bgra(uint32_t w, uint32_t h) : width(w), height(h), pixels(size_t{w} * h * 4, 0xFF) {}
    uint8_t* at(uint32_t x, uint32_t y) { return pixels.data() + (size_t{y} * width + x) * 4; }
    size_t pitch() const { return size_t{width} * 4; }
    void set(uint32_t x, uint32_t y, uint32_t rgb) {
        uint8_t* p = at(x, y);
        p[0] = static_cast<uint8_t>(rgb);
        p[1] = static_cast<uint8_t>(rgb >> 8);
        p[2] = static_cast<uint8_t>(rgb >> 16);
        p[3] = 0xFF;
    }
};

enum class Content { Flat, Text, Palette, Gradient, Noise };

// Flat: one colour. Text: dark glyph-like strokes with anti-aliased edges on a light page.
// Palette: blocks of a few UI colours. Gradient: smooth ramps. Noise: random bytes.
inline Bgra MakeImage(Content kind, uint32_t w, uint32_t h, uint32_t seed = 1) {
    Bgra img(w, h);
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t rgb = 0;
            switch (kind) {
                case Content::Flat:
                    rgb = 0x3366CC;
                    break;
                case Content::Text: {
                    bool ink = ((x / 3 + y / 5) % 7 == 0) && (y % 16 < 11) && (x % 9 < 6);
                    bool edge = ((x / 3 + y / 5) % 7 == 1) && (y % 16 < 11);
                    uint32_t v = ink ? 0x20 : (edge ? 0x90 + (x % 3) * 0x10 : 0xF4);
                    rgb = v | (v << 8) | (v << 16);
                    break;
                }
                case Content::Palette: {
                    static const uint32_t kColours[] = {0xFFFFFF, 0x202020, 0x1E88E5, 0xE53935, 0x43A047};
                    rgb = kColours[((x / 13) + (y / 7) * 3) % 5];
                    break;
                }
                case Content::Gradient:
                    rgb = ((x * 255 / (w ? w : 1)) << 16) | ((y * 255 / (h ? h : 1)) << 8) | ((x + y) & 0xFF);
                    break;
                case Content::Noise:
                    rgb = rng() & 0xFFFFFF;
                    break;
            }
            img.set(x, y, rgb);
        }
    }
    return img;
}

}  // namespace orlith::test
