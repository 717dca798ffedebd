#include <gtest/gtest.h>

#include <random>

#include "viewer_media/Compositor.h"

namespace brelin {
namespace {

TEST(LetterboxFit, FitsAndCentres) {
    struct Case {
        uint32_t cw, ch, w, h;
        float scale, width, height, left, top;
    };
    const Case cases[] = {
        {1280, 720, 1920, 1200, 0.6f, 1152, 720, 64, 0},  // bars left and right
        {1920, 1080, 1920, 1080, 1.0f, 1920, 1080, 0, 0},
        {1000, 1000, 500, 250, 2.0f, 1000, 500, 0, 250},  // scaled up, bars top and bottom
        {0, 720, 1920, 1080, 0, 0, 0, 0, 0},
        {1280, 720, 1920, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const LetterboxFit fit = FitLetterbox(c.cw, c.ch, c.w, c.h);
        EXPECT_FLOAT_EQ(fit.scale, c.scale) << c.cw << "x" << c.ch << " <- " << c.w << "x" << c.h;
        EXPECT_FLOAT_EQ(fit.width, c.width);
        EXPECT_FLOAT_EQ(fit.height, c.height);
        EXPECT_FLOAT_EQ(fit.left, c.left);
        EXPECT_FLOAT_EQ(fit.top, c.top);
    }
}

// The rectangles handed out are disjoint (the pointer is blended once per rectangle) and cover
// every pixel that was added, whichever of the three merge levels applies.
TEST(DamageRegion, RectanglesAreDisjointAndCoverWhatWasAdded) {
    std::mt19937 random(7);
    for (size_t maxRects : {size_t{1000}, size_t{8}, size_t{1}}) {
        for (int round = 0; round < 50; ++round) {
            const uint32_t w = 1 + random() % 700, h = 1 + random() % 500;
            DamageRegion region;
            region.Reset(w, h);
            std::vector<uint8_t> added(size_t{w} * h, 0);
            const int n = static_cast<int>(random() % 12);
            for (int i = 0; i < n; ++i) {
                PixelRect r{static_cast<int32_t>(random() % (w + 40)) - 20,
                            static_cast<int32_t>(random() % (h + 40)) - 20, static_cast<int32_t>(random() % 200),
                            static_cast<int32_t>(random() % 200)};
                region.Add(r);
                for (int32_t y = std::max(r.y, 0); y < std::min<int32_t>(r.y + r.height, h); ++y)
                    for (int32_t x = std::max(r.x, 0); x < std::min<int32_t>(r.x + r.width, w); ++x)
                        added[size_t(y) * w + x] = 1;
            }
            std::vector<uint8_t> covered(size_t{w} * h, 0);
            const auto rects = region.Rects(maxRects);
            EXPECT_LE(rects.size(), maxRects);
            for (const PixelRect& r : rects) {
                ASSERT_GE(r.x, 0);
                ASSERT_GE(r.y, 0);
                ASSERT_LE(r.x + r.width, static_cast<int32_t>(w));
                ASSERT_LE(r.y + r.height, static_cast<int32_t>(h));
                for (int32_t y = r.y; y < r.y + r.height; ++y)
                    for (int32_t x = r.x; x < r.x + r.width; ++x) {
                        ASSERT_EQ(covered[size_t(y) * w + x], 0) << "pixel " << x << "," << y << " in two rectangles";
                        covered[size_t(y) * w + x] = 1;
                    }
            }
            for (size_t i = 0; i < added.size(); ++i)
                ASSERT_TRUE(!added[i] || covered[i]) << "pixel " << i % w << "," << i / w << " not covered";
            EXPECT_EQ(region.Empty(), rects.empty());
        }
    }
}

// Every window pixel whose composed value reads a changed desktop pixel (through either bilinear
// texel, or as the pixel that picks its cell) lies inside the window rectangle of the change.
TEST(WindowRectOfDesktopRect, HoldsEveryPixelThatReadsTheChange) {
    std::mt19937 random(3);
    for (int round = 0; round < 300; ++round) {
        const uint32_t cw = 50 + random() % 400, ch = 50 + random() % 300;
        const uint32_t dw = 20 + random() % 500, dh = 20 + random() % 400;
        const LetterboxFit fit = FitLetterbox(cw, ch, dw, dh);
        const int64_t x0 = random() % dw, y0 = random() % dh;
        const int64_t x1 = x0 + 1 + random() % (dw - x0), y1 = y0 + 1 + random() % (dh - y0);
        const PixelRect r = WindowRectOfDesktopRect(fit, cw, ch, x0, y0, x1, y1);
        // One axis at a time: the pixels of [begin, end) on it whose sample reaches [lo, hi).
        const auto reaches = [](int64_t px, float offset, float drawn, uint32_t desktop, int64_t lo, int64_t hi) {
            const double centre = px + 0.5;
            if (centre < offset || centre >= offset + drawn) return false;  // in the bars
            const double d = (centre - offset) / drawn * desktop;
            const int64_t t0 = std::clamp<int64_t>(static_cast<int64_t>(std::floor(d - 0.5)), 0, desktop - 1);
            const int64_t t1 = std::clamp<int64_t>(t0 + 1, 0, desktop - 1);
            const int64_t own = static_cast<int64_t>(d);
            return (t0 >= lo && t0 < hi) || (t1 >= lo && t1 < hi) || (own >= lo && own < hi);
        };
        for (int64_t px = 0; px < cw; ++px) {
            if (!reaches(px, fit.left, fit.width, dw, x0, x1)) continue;
            ASSERT_TRUE(px >= r.x && px < r.x + r.width) << "column " << px << " of a " << cw << "-wide window";
        }
        for (int64_t py = 0; py < ch; ++py) {
            if (!reaches(py, fit.top, fit.height, dh, y0, y1)) continue;
            ASSERT_TRUE(py >= r.y && py < r.y + r.height) << "row " << py << " of a " << ch << "-high window";
        }
    }
}

TEST(DamageRegion, AllIsTheWholeWindow) {
    DamageRegion region;
    region.Reset(100, 50);
    EXPECT_TRUE(region.Empty());
    region.AddAll();
    ASSERT_EQ(region.Rects(4).size(), 1u);
    EXPECT_EQ(region.Rects(4)[0], (PixelRect{0, 0, 100, 50}));
}

}  // namespace
}  // namespace brelin
