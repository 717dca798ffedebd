// The renderer on Mesa's software OpenGL, off-screen: every present is read back and checked
// pixel by pixel.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include "support/TestSupport.h"
#include "viewer_media/Compositor.h"
#include "viewer_media/GlRenderer.h"

using namespace std::chrono_literals;

namespace brelin {
namespace {

using Bgra = std::array<uint8_t, 4>;
constexpr Bgra kBlack{0, 0, 0, 255};
constexpr Bgra kRed{0, 0, 255, 255};
constexpr Bgra kGreen{0, 200, 0, 255};
constexpr Bgra kBlue{255, 0, 0, 255};

std::vector<uint8_t> Solid(uint32_t w, uint32_t h, Bgra c) {
    std::vector<uint8_t> v(size_t{w} * h * 4);
    for (size_t i = 0; i < v.size(); i += 4) std::copy(c.begin(), c.end(), v.begin() + static_cast<ptrdiff_t>(i));
    return v;
}

// A uniform NV12 frame, optionally with a distinct last column and row of luma.
std::vector<uint8_t> Nv12(uint32_t w, uint32_t h, uint8_t y, uint8_t u, uint8_t v) {
    std::vector<uint8_t> f(size_t{w} * h + size_t{w} * (h / 2), y);
    for (size_t i = size_t{w} * h; i + 1 < f.size(); i += 2) {
        f[i] = u;
        f[i + 1] = v;
    }
    return f;
}

// The conversion as the compositor specifies it, on the CPU, to 8 bits.
Bgra Bt709(uint8_t Y, uint8_t U, uint8_t V) {
    const auto sat = [](double x) { return std::clamp(x, 0.0, 1.0); };
    const double y = sat((Y / 255.0 - 16.0 / 255.0) * 255.0 / 219.0);
    const double u = (U / 255.0 - 128.0 / 255.0) * 255.0 / 224.0;
    const double v = (V / 255.0 - 128.0 / 255.0) * 255.0 / 224.0;
    const auto q = [&](double x) { return static_cast<uint8_t>(std::lround(sat(x) * 255.0)); };
    return {q(y + 1.8556 * u), q(y - 0.1873 * u - 0.4681 * v), q(y + 1.5748 * v), 255};
}

CursorUpdatePacket Pointer(int32_t x, int32_t y, uint32_t w, uint32_t h, uint32_t serial, uint8_t visible = 1) {
    CursorUpdatePacket p;
    p.visible = visible;
    p.x = x;
    p.y = y;
    p.shapeSerial = serial;
    p.width = w;
    p.height = h;
    p.pitch = w * 4;
    p.type = 2;
    return p;
}

class RendererTest : public ::testing::Test {
protected:
    using Picture = OffscreenGlTarget::Picture;

    void Start(uint32_t w, uint32_t h, std::unique_ptr<OffscreenGlTarget> target = nullptr) {
        if (!target) target = std::make_unique<OffscreenGlTarget>();
        target_ = target.get();
        renderer_.onPresented = [this](uint64_t) { presents_.Set(); };
        ASSERT_TRUE(renderer_.Initialize(std::move(target), w, h));
    }

    Picture Settle() {
        EXPECT_TRUE(renderer_.Flush(20s));
        return target_->Snapshot();
    }

    // Fills the whole desktop with one colour per cell, as the host's cells arrive.
    void UploadCells(uint32_t dw, uint32_t dh, const std::function<Bgra(uint32_t, uint32_t)>& colourOfCell) {
        for (uint32_t y = 0; y < dh; y += kCellSize)
            for (uint32_t x = 0; x < dw; x += kCellSize) {
                const uint32_t w = std::min(kCellSize, dw - x), h = std::min(kCellSize, dh - y);
                ASSERT_TRUE(renderer_.UploadTile(Solid(w, h, colourOfCell(x / kCellSize, y / kCellSize)), x, y, w, h,
                                                 dw, dh, false));
            }
        ASSERT_TRUE(renderer_.UploadTile({}, 0, 0, 0, 0, dw, dh, true));
    }

    static Bgra At(const Picture& p, uint32_t x, uint32_t y) {
        const uint8_t* px = p.bgra.data() + (size_t{y} * p.width + x) * 4;
        return {px[0], px[1], px[2], px[3]};
    }
    static ::testing::AssertionResult Near(const Picture& p, uint32_t x, uint32_t y, Bgra want, int tolerance = 1) {
        if (x >= p.width || y >= p.height) return ::testing::AssertionFailure() << x << "," << y << " is outside";
        const Bgra got = At(p, x, y);
        for (int i = 0; i < 3; ++i)
            if (std::abs(int(got[i]) - int(want[i])) > tolerance)
                return ::testing::AssertionFailure()
                       << "pixel " << x << "," << y << " is BGR " << int(got[0]) << "," << int(got[1]) << ","
                       << int(got[2]) << ", expected " << int(want[0]) << "," << int(want[1]) << "," << int(want[2]);
        return ::testing::AssertionSuccess();
    }

    orlith::test::Event presents_;
    GlRenderer renderer_;
    OffscreenGlTarget* target_ = nullptr;
};

TEST_F(RendererTest, LetterboxesA1920x1200DesktopInto1280x720) {
    Start(1280, 720);
    UploadCells(1920, 1200, [](uint32_t, uint32_t) { return kGreen; });
    const Picture p = Settle();
    ASSERT_EQ(p.width, 1280u);
    for (uint32_t y : {0u, 360u, 719u}) {
        EXPECT_TRUE(Near(p, 0, y, kBlack));
        EXPECT_TRUE(Near(p, 63, y, kBlack));
        EXPECT_TRUE(Near(p, 64, y, kGreen));
        EXPECT_TRUE(Near(p, 1215, y, kGreen));
        EXPECT_TRUE(Near(p, 1216, y, kBlack));
        EXPECT_TRUE(Near(p, 1279, y, kBlack));
    }
}

TEST_F(RendererTest, NothingIsPresentedBeforeTheCanvasExists) {
    Start(320, 240);
    renderer_.RequestResize(320, 200);
    renderer_.SetCursor(Pointer(0, 0, 4, 4, 1), Solid(4, 4, kRed));
    EXPECT_TRUE(renderer_.Flush(20s));
    EXPECT_EQ(presents_.count(), 0);
    EXPECT_EQ(target_->Snapshot().presents, 0u);

    UploadCells(64, 64, [](uint32_t, uint32_t) { return kBlue; });
    EXPECT_TRUE(renderer_.Flush(20s));
    EXPECT_GE(presents_.count(), 1);
}

TEST_F(RendererTest, VideoShowsOnlyWhereTheMaskSaysAndNotBeforeAMask) {
    Start(1366, 768);
    UploadCells(1366, 768, [](uint32_t, uint32_t) { return kRed; });
    const uint8_t Y = 41, U = 240, V = 110;  // blue-ish
    ASSERT_TRUE(renderer_.UploadVideoFrame(Nv12(640, 360, Y, U, V), 640, 360));
    Picture p = Settle();
    EXPECT_TRUE(Near(p, 1360, 700, kRed)) << "no mask yet: the canvas alone is drawn";

    // 22 columns: the last one, 1344..1365, is a partial cell; only it shows the video.
    const uint32_t columns = (1366 + 63) / 64, rows = (768 + 63) / 64;
    ASSERT_EQ(columns, 22u);
    std::vector<uint8_t> mask(size_t{columns} * rows, 1);
    for (uint32_t r = 0; r < rows; ++r) mask[r * columns + 21] = 0;
    ASSERT_TRUE(renderer_.UploadMask(mask, columns, rows, 1366, 768));
    p = Settle();
    const Bgra video = Bt709(Y, U, V);
    for (uint32_t y : {0u, 400u, 767u}) {
        EXPECT_TRUE(Near(p, 1343, y, kRed));
        EXPECT_TRUE(Near(p, 1344, y, video));
        EXPECT_TRUE(Near(p, 1365, y, video));
        EXPECT_TRUE(Near(p, 100, y, kRed));
    }
}

TEST_F(RendererTest, AMaskSmallerThanTheGridRepeatsItsLastColumnAndRow) {
    Start(256, 128);
    UploadCells(256, 128, [](uint32_t, uint32_t) { return kRed; });
    ASSERT_TRUE(renderer_.UploadVideoFrame(Nv12(64, 64, 235, 128, 128), 64, 64));
    ASSERT_TRUE(renderer_.UploadMask(std::vector<uint8_t>{0, 1}, 2, 1, 256, 128));
    const Picture p = Settle();
    const Bgra white = Bt709(235, 128, 128);
    EXPECT_TRUE(Near(p, 10, 10, white));
    EXPECT_TRUE(Near(p, 70, 10, kRed));
    EXPECT_TRUE(Near(p, 250, 120, kRed)) << "column 3, row 1 use the mask's last column and row";
    EXPECT_TRUE(Near(p, 10, 120, white));
}

TEST_F(RendererTest, Bt709LimitedRangeConversionMatchesTheFormulas) {
    Start(128, 64);
    UploadCells(128, 64, [](uint32_t, uint32_t) { return kBlack; });
    ASSERT_TRUE(renderer_.UploadMask(std::vector<uint8_t>{0, 0}, 2, 1, 128, 64));
    const std::array<uint8_t, 3> colours[] = {{16, 128, 128},  {235, 128, 128}, {81, 90, 240}, {145, 54, 34},
                                              {41, 240, 110},  {180, 100, 160}, {0, 0, 0},     {255, 255, 255},
                                              {126, 128, 128}, {60, 200, 60}};
    for (const auto& c : colours) {
        ASSERT_TRUE(renderer_.UploadVideoFrame(Nv12(64, 32, c[0], c[1], c[2]), 64, 32));
        const Picture p = Settle();
        EXPECT_TRUE(Near(p, 70, 30, Bt709(c[0], c[1], c[2])))
            << "Y " << int(c[0]) << " U " << int(c[1]) << " V " << int(c[2]);
    }
}

TEST_F(RendererTest, AnOddSizedFrameIsCutToEvenPlanes) {
    Start(800, 600);
    UploadCells(800, 600, [](uint32_t, uint32_t) { return kRed; });
    ASSERT_TRUE(renderer_.UploadMask(std::vector<uint8_t>(13 * 10, 0), 13, 10, 800, 600));
    // Black picture with a white last column and row, and grey chroma where it belongs. Copied
    // as 800 × 600 the white never shows; misplaced chroma would tint the picture.
    const uint32_t w = 801, h = 601;
    std::vector<uint8_t> f = Nv12(w, h, 16, 128, 128);
    for (uint32_t y = 0; y < h; ++y) f[size_t{y} * w + w - 1] = 235;
    for (uint32_t x = 0; x < w; ++x) f[size_t{h - 1} * w + x] = 235;
    ASSERT_TRUE(renderer_.UploadVideoFrame(f, w, h));
    const Picture p = Settle();
    for (uint32_t y : {0u, 300u, 599u})
        for (uint32_t x : {0u, 400u, 799u}) EXPECT_TRUE(Near(p, x, y, Bt709(16, 128, 128))) << x << "," << y;
}

TEST_F(RendererTest, RejectsBadInputAndKeepsThePicture) {
    Start(256, 128);
    UploadCells(256, 128, [](uint32_t, uint32_t) { return kGreen; });
    {
        orlith::test::LogCapture log;
        EXPECT_FALSE(renderer_.UploadTile(Solid(8, 8, kRed), 0, 0, 8, 8, 65535, 128, true)) << "beyond texture size";
        EXPECT_TRUE(log.Contains("Failed to create desktop texture: 0x501"));
        EXPECT_FALSE(renderer_.ApplyMove(0, 0, 8, 8, 8, 8)) << "no canvas of that size";
    }
    UploadCells(256, 128, [](uint32_t, uint32_t) { return kGreen; });
    EXPECT_FALSE(renderer_.UploadTile(std::vector<uint8_t>(10), 0, 0, 64, 64, 256, 128, true)) << "too few pixels";
    EXPECT_FALSE(renderer_.UploadTile(Solid(8, 8, kRed), 0, 0, 8, 8, 0, 128, true)) << "no desktop size";
    EXPECT_TRUE(renderer_.UploadTile(Solid(8, 8, kRed), 250, 0, 8, 8, 256, 128, true)) << "outside: ignored";
    EXPECT_FALSE(renderer_.UploadMask(std::vector<uint8_t>(3, 0), 2, 2, 256, 128));
    EXPECT_FALSE(renderer_.UploadVideoFrame(std::vector<uint8_t>(10), 64, 64));
    EXPECT_FALSE(renderer_.UploadVideoFrame(Nv12(1, 8, 16, 128, 128), 1, 8));
    // Moves: the destination past the canvas, the source past it, empty, and a fine one.
    EXPECT_FALSE(renderer_.ApplyMove(0, 0, 64, 64, 200, 0));
    EXPECT_FALSE(renderer_.ApplyMove(0, 100, 64, 64, 0, 0));
    EXPECT_FALSE(renderer_.ApplyMove(0, 0, 0, 64, 0, 0));
    EXPECT_TRUE(renderer_.ApplyMove(0, 0, 64, 64, 192, 64));
    const Picture p = Settle();
    for (uint32_t x : {0u, 100u, 251u, 255u}) EXPECT_TRUE(Near(p, x, 5, kGreen)) << x;
}

TEST_F(RendererTest, ResizeIgnoresAZeroSide) {
    Start(320, 240);
    UploadCells(320, 240, [](uint32_t, uint32_t) { return kBlue; });
    renderer_.RequestResize(0, 600);
    Picture p = Settle();
    EXPECT_EQ(p.width, 320u);
    EXPECT_EQ(p.height, 240u);
    renderer_.RequestResize(640, 240);
    p = Settle();
    ASSERT_EQ(p.width, 640u);
    EXPECT_TRUE(Near(p, 159, 120, kBlack));
    EXPECT_TRUE(Near(p, 160, 120, kBlue));
    EXPECT_TRUE(Near(p, 479, 120, kBlue));
    EXPECT_TRUE(Near(p, 480, 120, kBlack));
}

// Counts the pixels of one colour.
int CountColour(const OffscreenGlTarget::Picture& p, Bgra c) {
    int n = 0;
    for (size_t i = 0; i < p.bgra.size(); i += 4)
        if (p.bgra[i] == c[0] && p.bgra[i + 1] == c[1] && p.bgra[i + 2] == c[2]) ++n;
    return n;
}

TEST_F(RendererTest, PointerQuadVisibilityAndDefaultSize) {
    Start(256, 256);
    UploadCells(256, 256, [](uint32_t, uint32_t) { return kBlack; });
    const Bgra white{255, 255, 255, 255};
    renderer_.SetCursor(Pointer(10, 20, 32, 32, 1), Solid(32, 32, white));
    Picture p = Settle();
    EXPECT_EQ(CountColour(p, white), 32 * 32);
    EXPECT_TRUE(Near(p, 10, 20, white));
    EXPECT_TRUE(Near(p, 41, 51, white));

    // The shape's size unknown: the held shape is drawn as a 16 × 16 quad.
    renderer_.SetCursor(Pointer(100, 100, 0, 0, 1), {});
    p = Settle();
    EXPECT_EQ(CountColour(p, white), 16 * 16);
    EXPECT_TRUE(Near(p, 100, 100, white));
    EXPECT_TRUE(Near(p, 115, 115, white));
    EXPECT_TRUE(Near(p, 116, 116, kBlack));

    renderer_.SetCursor(Pointer(100, 100, 0, 0, 1, 0), {});
    p = Settle();
    EXPECT_EQ(CountColour(p, white), 0) << "visible byte 0: no pointer";

    renderer_.SetCursor(Pointer(50, 50, 32, 32, 1), {});
    renderer_.SetCursorOverlayVisible(false);
    p = Settle();
    EXPECT_EQ(CountColour(p, white), 0) << "overlay off: no pointer";
    renderer_.SetCursorOverlayVisible(true);
    p = Settle();
    EXPECT_EQ(CountColour(p, white), 32 * 32);

    // A shape shorter than its size says is ignored: the old one stays.
    renderer_.SetCursor(Pointer(50, 50, 32, 32, 2), Solid(32, 16, kRed));
    p = Settle();
    EXPECT_EQ(CountColour(p, white), 32 * 32);
}

// A pointer shape is taken only when it is at most 256 pixels a side and its rows, pitch apart
// and not overlapping, lie inside the bytes; a renderer that is not running takes none at all
// (its texture-size limit is not known then). Sizes near 2^31 once wrapped the size arithmetic.
TEST_F(RendererTest, SetCursorTakesOnlyShapesThatFit) {
    const Bgra white{255, 255, 255, 255};
    auto packet = [](uint32_t w, uint32_t h, uint32_t pitch, uint32_t serial) {
        CursorUpdatePacket p = Pointer(10, 20, w, h, serial);
        p.pitch = pitch;
        return p;
    };
    renderer_.SetCursor(packet(1u << 31, 1u << 31, 0, 1), Solid(4, 4, white));  // before Initialize
    renderer_.SetCursor(packet(32, 32, 128, 2), Solid(32, 32, white));          // also before it
    Start(256, 256);
    UploadCells(256, 256, [](uint32_t, uint32_t) { return kBlack; });
    renderer_.SetCursor(Pointer(10, 20, 32, 32, 2), {});
    EXPECT_EQ(CountColour(Settle(), white), 0) << "nothing was kept from before the start";
    renderer_.SetCursor(packet(1u << 31, 1u << 31, 0, 3), Solid(4, 4, white));
    EXPECT_EQ(CountColour(Settle(), white), 0);

    struct Case {
        const char* what;
        uint32_t w, h, pitch;
        size_t bytes;
        bool taken;
    } cases[] = {
        {"257 wide", 257, 1, 257 * 4, 257 * 4, false},
        {"pitch 0 (every row the first)", 32, 32, 0, 32 * 32 * 4, false},
        {"rows overlapping", 32, 32, 64, 32 * 32 * 4, false},
        {"last row one byte short", 32, 32, 256, 31 * 256 + 128 - 1, false},
        {"rows 256 bytes apart", 32, 32, 256, 31 * 256 + 128, true},
    };
    uint32_t serial = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes(c.bytes, 0);
        for (size_t r = 0; r < c.h; ++r)
            for (size_t i = 0; i < size_t{c.w} * 4 && r * c.pitch + i < bytes.size(); ++i) bytes[r * c.pitch + i] = 255;
        renderer_.SetCursor(packet(c.w, c.h, c.pitch, ++serial), bytes);
        EXPECT_EQ(CountColour(Settle(), white), c.taken ? 32 * 32 : 0);
    }
}

TEST_F(RendererTest, PointerBlendsBySourceAlpha) {
    Start(128, 128);
    UploadCells(128, 128, [](uint32_t, uint32_t) { return kBlue; });
    // Red, half opaque in the top four rows and fully transparent below.
    std::vector<uint8_t> shape = Solid(8, 8, Bgra{0, 0, 255, 128});
    for (size_t i = 4 * 8 * 4; i < shape.size(); i += 4) shape[i + 3] = 0;
    renderer_.SetCursor(Pointer(0, 0, 8, 8, 9), shape);
    const Picture p = Settle();
    const double a = 128 / 255.0;
    const Bgra mixed{static_cast<uint8_t>(std::lround(255 * (1 - a))), 0, static_cast<uint8_t>(std::lround(255 * a)),
                     255};
    EXPECT_TRUE(Near(p, 2, 1, mixed));
    EXPECT_TRUE(Near(p, 2, 6, kBlue));
}

TEST_F(RendererTest, TilesMovesAndVideoCellsCompose) {
    Start(256, 192);
    // 4 × 3 cells, each its own colour.
    const auto colour = [](uint32_t c, uint32_t r) {
        return Bgra{static_cast<uint8_t>(40 * c), static_cast<uint8_t>(60 * r + 20), 90, 255};
    };
    UploadCells(256, 192, colour);
    // Cell (0,0) onto (1,1), then an overlapping move of the top row one cell to the right.
    ASSERT_TRUE(renderer_.ApplyMove(0, 0, 64, 64, 64, 64));
    ASSERT_TRUE(renderer_.ApplyMove(0, 0, 192, 64, 64, 0));
    ASSERT_TRUE(renderer_.UploadTile(Solid(64, 64, kRed), 192, 128, 64, 64, 256, 192, true));
    std::vector<uint8_t> mask(12, 1);
    mask[2 * 4 + 0] = 0;  // cell (0,2) and (2,1) show video
    mask[1 * 4 + 2] = 0;
    ASSERT_TRUE(renderer_.UploadMask(mask, 4, 3, 256, 192));
    ASSERT_TRUE(renderer_.UploadVideoFrame(Nv12(256, 192, 145, 54, 34), 256, 192));
    const Picture p = Settle();

    const Bgra video = Bt709(145, 54, 34);
    const Bgra expected[3][4] = {
        {colour(0, 0), colour(0, 0), colour(1, 0), colour(2, 0)},
        {colour(0, 1), colour(0, 0), video, colour(3, 1)},
        {video, colour(1, 2), colour(2, 2), kRed},
    };
    for (uint32_t r = 0; r < 3; ++r)
        for (uint32_t c = 0; c < 4; ++c)
            for (auto [dx, dy] : {std::pair{0u, 0u}, {32u, 32u}, {63u, 63u}, {0u, 63u}})
                EXPECT_TRUE(Near(p, c * 64 + dx, r * 64 + dy, expected[r][c])) << "cell " << c << "," << r;
}

TEST_F(RendererTest, ADesktopSizeChangeStartsABlackCanvas) {
    Start(256, 256);
    UploadCells(256, 256, [](uint32_t, uint32_t) { return kGreen; });
    Settle();
    ASSERT_TRUE(renderer_.UploadTile(Solid(64, 64, kRed), 0, 0, 64, 64, 128, 128, true));
    const Picture p = Settle();
    EXPECT_TRUE(Near(p, 10, 10, kRed));      // scaled by 2
    EXPECT_TRUE(Near(p, 200, 200, kBlack));  // the old green is gone
}

TEST_F(RendererTest, PresentVideoFrameFillsTheWindowWithThePointerOnTop) {
    Start(320, 180);
    UploadCells(160, 180, [](uint32_t, uint32_t) { return kGreen; });  // letterboxed: bars left and right
    const Bgra white{255, 255, 255, 255};
    renderer_.SetCursor(Pointer(0, 0, 8, 8, 3), Solid(8, 8, white));
    renderer_.SetCursorOverlayVisible(false);
    Settle();
    // Nothing else is pending: the next present is the video frame's own.
    const int before = presents_.count();
    ASSERT_TRUE(renderer_.PresentVideoFrame(Nv12(64, 36, 81, 90, 240), 64, 36));
    ASSERT_TRUE(presents_.Wait(20s, before + 1));
    const Picture p = target_->Snapshot();
    const Bgra red = Bt709(81, 90, 240);
    EXPECT_TRUE(Near(p, 2, 100, red)) << "no bars: the whole window";
    EXPECT_TRUE(Near(p, 318, 100, red));
    EXPECT_TRUE(Near(p, 81, 2, white)) << "pointer drawn although the overlay is off";
}

// A present that draws only what changed must equal one that draws everything.
class FullRedrawTarget : public OffscreenGlTarget {
public:
    bool KeepsContents() const override { return false; }
};

TEST_F(RendererTest, PartialPresentsEqualFullRedraws) {
    const uint32_t cw = 533, ch = 311, dw = 300, dh = 200;  // fractional scale and bars
    Start(cw, ch);
    GlRenderer full;
    auto fullTarget = std::make_unique<FullRedrawTarget>();
    FullRedrawTarget* fullPicture = fullTarget.get();
    ASSERT_TRUE(full.Initialize(std::move(fullTarget), cw, ch));

    std::mt19937 random(11);
    const auto noise = [&](uint32_t w, uint32_t h) {
        std::vector<uint8_t> v(size_t{w} * h * 4);
        for (size_t i = 0; i < v.size(); ++i) v[i] = (i % 4 == 3) ? 255 : static_cast<uint8_t>(random());
        return v;
    };
    const uint32_t columns = (dw + 63) / 64, rows = (dh + 63) / 64;
    std::vector<uint8_t> mask(size_t{columns} * rows, 1);
    const auto both = [&](auto&& call) {
        call(renderer_);
        call(full);
    };
    {
        const auto pixels = noise(dw, dh);
        both([&](GlRenderer& r) { ASSERT_TRUE(r.UploadTile(pixels, 0, 0, dw, dh, dw, dh, true)); });
        std::vector<uint8_t> shape = noise(24, 24);
        for (size_t i = 3; i < shape.size(); i += 8) shape[i] = 0;  // some transparent pointer pixels
        both([&](GlRenderer& r) { r.SetCursor(Pointer(10, 10, 24, 24, 1), shape); });
    }
    for (int step = 0; step < 120; ++step) {
        const int kind = static_cast<int>(random() % 6);
        if (kind == 0) {
            const uint32_t x = random() % dw, y = random() % dh;
            const uint32_t w = std::min<uint32_t>(1 + random() % 64, dw - x),
                           h = std::min<uint32_t>(1 + random() % 64, dh - y);
            const auto pixels = noise(w, h);
            both([&](GlRenderer& r) { ASSERT_TRUE(r.UploadTile(pixels, x, y, w, h, dw, dh, true)); });
        } else if (kind == 1) {
            const uint32_t w = 1 + random() % 100, h = 1 + random() % 80;
            const uint32_t sx = random() % (dw - w), sy = random() % (dh - h), tx = random() % (dw - w),
                           ty = random() % (dh - h);
            both([&](GlRenderer& r) {
                ASSERT_TRUE(r.ApplyMove(sx, sy, w, h, tx, ty));
                ASSERT_TRUE(r.UploadTile({}, 0, 0, 0, 0, dw, dh, true));
            });
        } else if (kind == 2) {
            mask[random() % mask.size()] ^= 1;
            both([&](GlRenderer& r) { ASSERT_TRUE(r.UploadMask(mask, columns, rows, dw, dh)); });
        } else if (kind == 3) {
            const auto frame = Nv12(160, 90, static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                                    static_cast<uint8_t>(random()));
            both([&](GlRenderer& r) { ASSERT_TRUE(r.UploadVideoFrame(frame, 160, 90)); });
        } else if (kind == 4) {
            const int32_t x = static_cast<int32_t>(random() % (dw + 20)) - 10,
                          y = static_cast<int32_t>(random() % (dh + 20)) - 10;
            both([&](GlRenderer& r) { r.SetCursor(Pointer(x, y, 24, 24, 1), {}); });
        } else {
            const bool visible = random() % 2;
            both([&](GlRenderer& r) { r.SetCursorOverlayVisible(visible); });
        }
        ASSERT_TRUE(renderer_.Flush(20s));
        ASSERT_TRUE(full.Flush(20s));
        const auto a = target_->Snapshot(), b = fullPicture->Snapshot();
        ASSERT_EQ(a.bgra.size(), b.bgra.size());
        size_t differing = 0, first = 0;
        for (size_t i = 0; i < a.bgra.size(); ++i)
            if (std::abs(int(a.bgra[i]) - int(b.bgra[i])) > 1 && differing++ == 0) first = i;
        ASSERT_EQ(differing, 0u) << "step " << step << " (kind " << kind << "): first at pixel " << (first / 4) % cw
                                 << "," << (first / 4) / cw;
    }
}

}  // namespace
}  // namespace brelin

namespace brelin {
namespace {

// Entry points may be called from any thread while the owner starts and stops the renderer:
// the wake-up descriptor they write must never be one being closed (run under ThreadSanitizer,
// which saw close in Shutdown race the write in Wake).
TEST(RendererLifecycle, EntryPointsRaceStartAndStop) {
    GlRenderer renderer;
    std::atomic<bool> done{false};
    std::thread caller([&] {
        for (uint32_t i = 0; !done.load(); ++i) {
            renderer.RequestResize(64 + i % 7, 64);
            renderer.SetCursorOverlayVisible(i % 2 == 0);
        }
    });
    for (int run = 0; run < 10; ++run) {
        ASSERT_TRUE(renderer.Initialize(std::make_unique<OffscreenGlTarget>(), 64, 64)) << run;
        renderer.Shutdown();
    }
    done = true;
    caller.join();
    // Still usable afterwards.
    ASSERT_TRUE(renderer.Initialize(std::make_unique<OffscreenGlTarget>(), 64, 64));
    EXPECT_TRUE(renderer.Flush(20s));
    renderer.Shutdown();
}

}  // namespace
}  // namespace brelin
