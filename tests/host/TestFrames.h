#pragma once

// Synthetic desktop frames for the host-session tests, so that they run without the corpus:
// a cheap UI-like page, regions of noise (costly to send, so they stay dirty for a while), and
// frames made from another one by scripted screen-to-screen moves.

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "host_media/FramePlayer.h"

namespace brelin::test {

inline PlayerFrame MakeFrame(uint32_t width, uint32_t height, std::vector<uint8_t> pixels) {
    PlayerFrame f;
    f.width = width;
    f.height = height;
    f.pixels = std::make_shared<const std::vector<uint8_t>>(std::move(pixels));
    return f;
}

// Light page with rows of dark strokes and a few coloured blocks; seed shifts the pattern.
inline PlayerFrame UiFrame(uint32_t width, uint32_t height, uint32_t seed = 1) {
    std::vector<uint8_t> px(size_t(width) * height * 4);
    static const uint32_t kColours[] = {0x1E88E5, 0xE53935, 0x43A047, 0xFB8C00};
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t rgb = 0xF4F4F4;
            const bool ink = ((x / 3 + y / 5 + seed) % 7 == 0) && (y % 16 < 11) && (x % 9 < 6);
            if (ink) rgb = 0x202124;
            if (((x / 96) + (y / 80) + seed) % 5 == 0 && x % 96 < 40 && y % 80 < 30)
                rgb = kColours[(x / 96 + seed) % 4];
            uint8_t* p = px.data() + (size_t(y) * width + x) * 4;
            p[0] = uint8_t(rgb);
            p[1] = uint8_t(rgb >> 8);
            p[2] = uint8_t(rgb >> 16);
            p[3] = 255;
        }
    }
    return MakeFrame(width, height, std::move(px));
}

// A copy of the frame with random pixels in the rectangle.
inline PlayerFrame WithNoise(const PlayerFrame& base, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint32_t seed) {
    std::vector<uint8_t> px(*base.pixels);
    std::mt19937 rng(seed);
    for (uint32_t y = y0; y < y0 + h && y < base.height; ++y)
        for (uint32_t x = x0; x < x0 + w && x < base.width; ++x) {
            uint8_t* p = px.data() + (size_t(y) * base.width + x) * 4;
            const uint32_t v = rng();
            p[0] = uint8_t(v);
            p[1] = uint8_t(v >> 8);
            p[2] = uint8_t(v >> 16);
            p[3] = 255;
        }
    return MakeFrame(base.width, base.height, std::move(px));
}

// The frame after copying screen rectangles (in order), with the moves as its script.
inline PlayerFrame WithMoves(const PlayerFrame& base, const std::vector<MoveRect>& moves) {
    std::vector<uint8_t> px(*base.pixels);
    const size_t pitch = size_t(base.width) * 4;
    for (const MoveRect& m : moves) {
        std::vector<uint8_t> block(size_t(m.width) * m.height * 4);
        for (uint32_t r = 0; r < m.height; ++r)
            std::memcpy(block.data() + size_t(r) * m.width * 4, px.data() + (m.srcY + r) * pitch + size_t(m.srcX) * 4,
                        size_t(m.width) * 4);
        for (uint32_t r = 0; r < m.height; ++r)
            std::memcpy(px.data() + (m.dstY + r) * pitch + size_t(m.dstX) * 4, block.data() + size_t(r) * m.width * 4,
                        size_t(m.width) * 4);
    }
    PlayerFrame f = MakeFrame(base.width, base.height, std::move(px));
    f.moves = moves;
    return f;
}

}  // namespace brelin::test
