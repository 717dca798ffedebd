// Pointer shape conversion, block comparison and dirty-rectangle tidying, without an X server.

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "host_media/CaptureAlgorithms.h"

namespace {

using namespace brelin;

std::array<uint8_t, 4> Px(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t x, uint32_t y) {
    const uint8_t* p = pixels.data() + (size_t(y) * width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

TEST(PointerShape, MonochromeHalvesHeightAndMapsMasks) {
    // 32 x 64 source rows: AND mask on top, XOR mask below, 4 bytes per row.
    const uint32_t w = 32, h = 64, pitch = 4;
    std::vector<uint8_t> buf(h * pitch, 0);
    auto andRow = [&](uint32_t y) { return buf.data() + y * pitch; };
    auto xorRow = [&](uint32_t y) { return buf.data() + (y + 32) * pitch; };
    andRow(0)[0] = 0x80;  // pixel (0,0): AND 1, XOR 0 -> transparent
    xorRow(0)[0] = 0x40;  // pixel (1,0): AND 0, XOR 1 -> white
    andRow(0)[0] |= 0x20;
    xorRow(0)[0] |= 0x20;  // pixel (2,0): AND 1, XOR 1 -> black
    xorRow(31)[3] = 0x01;  // pixel (31,31): AND 0, XOR 1 -> white
    uint32_t ow = 0, oh = 0;
    std::vector<uint8_t> out;
    ASSERT_TRUE(ConvertPointerShape(kPointerMonochrome, w, h, pitch, buf.data(), buf.size(), ow, oh, out));
    EXPECT_EQ(ow, 32u);
    EXPECT_EQ(oh, 32u);
    ASSERT_EQ(out.size(), 32u * 32u * 4u);
    EXPECT_EQ(Px(out, w, 0, 0), (std::array<uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(Px(out, w, 1, 0), (std::array<uint8_t, 4>{255, 255, 255, 255}));
    EXPECT_EQ(Px(out, w, 2, 0), (std::array<uint8_t, 4>{0, 0, 0, 255}));
    EXPECT_EQ(Px(out, w, 3, 0), (std::array<uint8_t, 4>{0, 0, 0, 255}));  // AND 0, XOR 0
    EXPECT_EQ(Px(out, w, 31, 31), (std::array<uint8_t, 4>{255, 255, 255, 255}));
}

TEST(PointerShape, MaskedColourAlphaFromMaskAndColour) {
    // Pixels: black with mask 255, red with mask 255, black with mask 0.
    std::vector<uint8_t> buf = {0, 0, 0, 255, 0, 0, 255, 255, 0, 0, 0, 0};
    uint32_t ow = 0, oh = 0;
    std::vector<uint8_t> out;
    ASSERT_TRUE(ConvertPointerShape(kPointerMaskedColor, 3, 1, 12, buf.data(), buf.size(), ow, oh, out));
    EXPECT_EQ(Px(out, 3, 0, 0), (std::array<uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(Px(out, 3, 1, 0), (std::array<uint8_t, 4>{0, 0, 255, 255}));
    EXPECT_EQ(Px(out, 3, 2, 0), (std::array<uint8_t, 4>{0, 0, 0, 255}));
}

TEST(PointerShape, ColourRowsCopiedWithoutPadding) {
    std::vector<uint8_t> buf(2 * 12, 0);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i);
    uint32_t ow = 0, oh = 0;
    std::vector<uint8_t> out;
    ASSERT_TRUE(ConvertPointerShape(kPointerColor, 2, 2, 12, buf.data(), buf.size(), ow, oh, out));
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16, 17, 18, 19}));
}

TEST(PointerShape, RejectsBadShapesAndKeepsOutputs) {
    std::vector<uint8_t> big(257 * 4 * 2, 0);
    struct Case {
        const char* what;
        uint8_t type;
        uint32_t w, h, pitch;
        size_t size;
        bool nullBuffer;
    } cases[] = {
        {"257 pixels wide", kPointerColor, 257, 1, 257 * 4, big.size(), false},
        {"257 pixels high", kPointerColor, 1, 257, 4, big.size(), false},
        {"zero width", kPointerColor, 0, 1, 4, big.size(), false},
        {"zero pitch", kPointerColor, 1, 1, 0, big.size(), false},
        {"buffer shorter than height x pitch", kPointerColor, 16, 16, 64, 64 * 16 - 1, false},
        {"colour pitch below width x 4", kPointerColor, 16, 1, 63, big.size(), false},
        {"monochrome with odd height", kPointerMonochrome, 8, 3, 1, big.size(), false},
        {"monochrome pitch below (width + 7) / 8", kPointerMonochrome, 9, 2, 1, big.size(), false},
        {"unknown type", 3, 1, 1, 4, big.size(), false},
        {"no buffer", kPointerColor, 1, 1, 4, 4, true},
    };
    for (const auto& c : cases) {
        uint32_t ow = 7, oh = 9;
        std::vector<uint8_t> out = {42};
        EXPECT_FALSE(
            ConvertPointerShape(c.type, c.w, c.h, c.pitch, c.nullBuffer ? nullptr : big.data(), c.size, ow, oh, out))
            << c.what;
        EXPECT_EQ(ow, 7u) << c.what;
        EXPECT_EQ(oh, 9u) << c.what;
        EXPECT_EQ(out, std::vector<uint8_t>{42}) << c.what;
    }
    uint32_t ow = 0, oh = 0;
    std::vector<uint8_t> out;
    EXPECT_TRUE(ConvertPointerShape(kPointerColor, 256, 1, 1024, big.data(), big.size(), ow, oh, out));
}

TEST(PointerShape, ArgbCursorUnpremultiplied) {
    const uint32_t argb[] = {0xff102030u, 0x80400000u, 0x00ffffffu, 0x40101010u};
    uint8_t out[16];
    ArgbCursorToBgra(argb, 4, out);
    EXPECT_EQ((std::array<uint8_t, 4>{out[0], out[1], out[2], out[3]}),
              (std::array<uint8_t, 4>{0x30, 0x20, 0x10, 255}));
    EXPECT_EQ((std::array<uint8_t, 4>{out[4], out[5], out[6], out[7]}), (std::array<uint8_t, 4>{0, 0, 0x80, 0x80}));
    EXPECT_EQ((std::array<uint8_t, 4>{out[8], out[9], out[10], out[11]}), (std::array<uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ((std::array<uint8_t, 4>{out[12], out[13], out[14], out[15]}),
              (std::array<uint8_t, 4>{0x40, 0x40, 0x40, 0x40}));
}

TEST(BlockCompare, FindsChangedBlocksIncludingClippedEdges) {
    const uint32_t w = 300, h = 200;  // blocks: columns 0,128,256(44 wide); rows 0,128(72 high)
    std::vector<uint8_t> a(size_t(w) * h * 4, 7), b = a;
    std::vector<DirtyRect> out;
    CompareBlocks(a.data(), b.data(), w, h, out);
    EXPECT_TRUE(out.empty());

    auto touch = [&](uint32_t x, uint32_t y) { b[(size_t(y) * w + x) * 4 + 1] ^= 0xff; };
    touch(130, 5);    // block (1,0)
    touch(299, 199);  // block (2,1), the clipped corner
    touch(131, 127);  // block (1,0) again, last row
    CompareBlocks(a.data(), b.data(), w, h, out);
    EXPECT_EQ(out, (std::vector<DirtyRect>{{128, 0, 256, 128}, {256, 128, 300, 200}}));
}

TEST(DirtyRects, ClippedAndContainedOnesDropped) {
    std::vector<DirtyRect> r = {{-10, -10, 20, 20}, {5, 5, 10, 10}, {100, 100, 2000, 2000},
                                {50, 50, 50, 80},   {0, 0, 20, 20}, {3000, 0, 3100, 10}};
    ClipAndMergeDirtyRects(r, 640, 480);
    EXPECT_EQ(r, (std::vector<DirtyRect>{{0, 0, 20, 20}, {100, 100, 640, 480}}));
}

TEST(DirtyRects, ManyRectanglesBecomeExactCellRuns) {
    // 100 one-pixel dots: in cells (0..9, 0) and (2, 3..6), plus one in the clipped edge cell.
    std::vector<DirtyRect> r;
    for (int i = 0; i < 90; ++i) r.push_back({(i % 10) * 64 + 3, 10, (i % 10) * 64 + 4, 11});
    for (int i = 0; i < 9; ++i) r.push_back({130, 200 + i * 25, 131, 201 + i * 25});
    r.push_back({1000, 470, 1001, 471});
    ASSERT_GT(r.size(), kMaxDirtyRects);
    ClipAndMergeDirtyRects(r, 1002, 476);
    EXPECT_EQ(r, (std::vector<DirtyRect>{{0, 0, 640, 64}, {128, 192, 192, 448}, {960, 448, 1002, 476}}));
}

TEST(Pixels, OpaqueAndEvenSizes) {
    std::vector<uint8_t> px = {1, 2, 3, 0, 4, 5, 6, 0};
    SetOpaque(px.data(), 2);
    EXPECT_EQ(px, (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
    std::vector<uint8_t> src = {9, 8, 7, 0, 1, 1, 1, 1, 6, 5, 4, 0, 2, 2, 2, 2}, dst(8, 0);
    CopyOpaque(dst.data(), 4, src.data(), 8, 1, 2);
    EXPECT_EQ(dst, (std::vector<uint8_t>{9, 8, 7, 255, 6, 5, 4, 255}));
    EXPECT_EQ(RoundDownEven(1367), 1366u);
    EXPECT_EQ(RoundDownEven(769), 768u);
    EXPECT_EQ(RoundDownEven(1920), 1920u);
}

}  // namespace
