#include <gtest/gtest.h>

#include <vector>

#include "diagnostics/Barcode.h"
#include "diagnostics/SessionStats.h"

using namespace brelin;

namespace {

std::vector<uint8_t> Strip(uint32_t value) {
    std::vector<uint8_t> s(kBarcodeWidth * kBarcodeHeight * 4);
    DrawBarcodeStrip(value, s);
    return s;
}

// Copies the strip into the probe as the lossless layer would: 64 x 64 tiles from the desktop's corner.
void ProbeAsTiles(const std::vector<uint8_t>& strip) {
    for (uint32_t tx = 0; tx < kBarcodeWidth; tx += 64) {
        uint32_t w = std::min<uint32_t>(64, kBarcodeWidth - tx);
        std::vector<uint8_t> tile(static_cast<size_t>(w) * 64 * 4, 0x80);
        for (uint32_t y = 0; y < kBarcodeHeight; ++y)
            std::copy_n(strip.begin() + (y * kBarcodeWidth + tx) * 4, w * 4, tile.begin() + y * w * 4);
        ProbeTile(tile, tx, 0, w, 64);
    }
}

}  // namespace

TEST(Barcode, RoundTripThroughTiles) {
    for (uint32_t v : {0u, 1u, 29999u, 0x80000001u, 0xFFFFFFFFu}) {
        ResetBarcodeProbe();
        ProbeAsTiles(Strip(v));
        ASSERT_TRUE(ReadBarcode().has_value()) << v;
        EXPECT_EQ(*ReadBarcode(), v);
    }
}

TEST(Barcode, MarkersMustMatch) {
    ResetBarcodeProbe();
    EXPECT_FALSE(ReadBarcode());  // an all-black probe: bar 0 is black
    auto s = Strip(12345);
    // paint bar 0 black
    for (uint32_t y = 0; y < kBarcodeHeight; ++y)
        for (uint32_t x = 0; x < 8; ++x)
            for (int c = 0; c < 3; ++c) s[(y * kBarcodeWidth + x) * 4 + c] = 0;
    EXPECT_FALSE(DecodeBarcodeStrip(s));
    // A pixel sum of 387 is white, 386 black.
    auto t = Strip(0);
    uint8_t* bar2 = t.data() + (4 * kBarcodeWidth + 8 * 2 + 4) * 4;
    bar2[0] = 129, bar2[1] = 129, bar2[2] = 129;
    EXPECT_EQ(*DecodeBarcodeStrip(t), 0x80000000u);
    bar2[2] = 128;
    EXPECT_EQ(*DecodeBarcodeStrip(t), 0u);
}

TEST(Barcode, TilesOutsideTheStripOrTooSmallAreIgnored) {
    ResetBarcodeProbe();
    ProbeAsTiles(Strip(77));
    std::vector<uint8_t> black(64 * 64 * 4, 0);
    ProbeTile(black, 288, 0, 64, 64);                   // right of the strip
    ProbeTile(black, 0, 8, 64, 64);                     // below it
    ProbeTile(std::vector<uint8_t>(16), 0, 0, 64, 64);  // buffer smaller than the tile says
    EXPECT_EQ(*ReadBarcode(), 77u);
}

TEST(Barcode, VideoFrameLumaScaledFromTheDesktop) {
    // A 960 x 540 picture of a 1920 x 1080 desktop: bar k's centre 8k+4 falls at column (8k+4)/2.
    const uint32_t w = 960, h = 540, W = 1920, H = 1080;
    auto strip = Strip(0xA5A5A5A5u);
    std::vector<uint8_t> luma(static_cast<size_t>(w) * h, 16);
    for (uint32_t k = 0; k < kBarcodeBars; ++k) {
        bool white = strip[(4 * kBarcodeWidth + 8 * k + 4) * 4] == 255;
        luma[2 * w + (8 * k + 4) / 2] = white ? 235 : 16;  // row 4*540/1080 = 2
    }
    ResetBarcodeProbe();
    ProbeVideoFrame(luma, w, h, W, H);
    ASSERT_TRUE(ReadBarcode());
    EXPECT_EQ(*ReadBarcode(), 0xA5A5A5A5u);
    ResetBarcodeProbe();
    ProbeVideoFrame(luma, w, h, 0, H);                                        // any size 0: nothing
    ProbeVideoFrame(std::span<const uint8_t>(luma.data(), 100), w, h, W, H);  // plane too small
    EXPECT_FALSE(ReadBarcode());
}

TEST(Barcode, PresentHookAgeWindow) {
    auto& stats = SessionStats::Get();
    struct Case {
        uint32_t value, now;
        bool sampled;
        size_t bucket;
    } cases[] = {
        {1000, 30999, true, 10000}, {1000, 31000, false, 0}, {5000, 4000, false, 0}, {0xFFFFFFF0u, 5, true, 21}};
    for (auto& c : cases) {
        ResetBarcodeProbe();
        ProbeAsTiles(Strip(c.value));
        for (auto& b : stats.latencyHistogram) b = 0;
        uint64_t presents = stats.presentCount.load();
        OnPresented(250, true, c.now);
        uint64_t total = 0;
        for (auto& b : stats.latencyHistogram) total += b.load();
        EXPECT_EQ(total, c.sampled ? 1u : 0u) << c.value << " at " << c.now;
        if (c.sampled) {
            EXPECT_EQ(stats.latencyHistogram[c.bucket].load(), 1u);
        }
        EXPECT_EQ(stats.presentCount.load(), presents + 1);
    }
    for (auto& b : stats.latencyHistogram) b = 0;
}
