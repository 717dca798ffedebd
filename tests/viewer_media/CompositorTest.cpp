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
