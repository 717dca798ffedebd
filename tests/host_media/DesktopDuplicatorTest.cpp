// Screen capture against a private Xvfb: what the test draws must come back as dirty cells and
// pixels, with both engines.

#include <xcb/xcb.h>

#include <array>
#include <cstring>
#include <set>
#include <utility>

#include "TestDisplay.h"
#include "host_media/DesktopDuplicator.h"
#include "support/TestSupport.h"

namespace {

using brelin::CapturedFrame;
using brelin::DesktopDuplicator;
using brelin::DirtyRect;
using orlith::test::LogCapture;
using orlith::test::TestDisplay;
using orlith::test::XvfbServer;

using Cells = std::set<std::pair<int, int>>;

Cells CellsOf(const std::vector<DirtyRect>& rects) {
    Cells cells;
    for (const auto& r : rects)
        for (int y = r.top / 64; y <= (r.bottom - 1) / 64; ++y)
            for (int x = r.left / 64; x <= (r.right - 1) / 64; ++x) cells.insert({x, y});
    return cells;
}

// BGRA bytes of the pixel at (x, y).
std::array<uint8_t, 4> PixelAt(const CapturedFrame& f, int x, int y) {
    const uint8_t* p = f.cpuImage + (size_t(y) * f.width + size_t(x)) * 4;
    return {p[0], p[1], p[2], p[3]};
}

constexpr std::array<uint8_t, 4> kBlack{0, 0, 0, 255};
constexpr std::array<uint8_t, 4> kRed{0, 0, 255, 255};
constexpr std::array<uint8_t, 4> kGreen{0, 255, 0, 255};

class EngineTest : public ::testing::TestWithParam<bool> {
protected:
    bool GetImage() const { return GetParam(); }
    DesktopDuplicator::Options Opts() const { return {xvfb.display(), GetImage()}; }
    XvfbServer xvfb{1280, 720};
};

// The first frame is entirely dirty; an unchanged screen reports no dirty rectangle; a change
// reports its cells (exactly, for the X11 engine; within their 128-pixel blocks for GetImage) and
// nothing far away, and the image holds the new pixels.
TEST_P(EngineTest, ReportsChangedCellsAndPixels) {
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    TestDisplay d(xvfb.display());
    ASSERT_TRUE(d.ok());
    xcb_window_t win = d.CreateWindow(0, 0, 1280, 720, 0x000000);

    DesktopDuplicator dup(Opts());
    ASSERT_TRUE(dup.Initialize());
    EXPECT_EQ(dup.IsGetImageMode(), GetImage());
    EXPECT_EQ(dup.DesktopWidth(), 1280u);
    EXPECT_EQ(dup.DesktopHeight(), 720u);

    CapturedFrame f;
    ASSERT_TRUE(dup.CaptureFrame(1000, f, false));
    EXPECT_EQ(f.dirtyRects, (std::vector<DirtyRect>{{0, 0, 1280, 720}}));
    ASSERT_NE(f.cpuImage, nullptr);
    EXPECT_EQ(f.width, 1280u);
    EXPECT_EQ(f.height, 720u);
    EXPECT_TRUE(f.moves.empty());
    EXPECT_EQ(PixelAt(f, 640, 360), kBlack);

    // Nothing changed: the X11 engine has no frame to give, GetImage gives one with no change.
    bool got = dup.CaptureFrame(60, f, false);
    EXPECT_EQ(got, GetImage());
    if (got) {
        EXPECT_TRUE(f.dirtyRects.empty());
    }

    d.Fill(win, 200, 100, 40, 30, 0xff0000);
    d.Fill(win, 1000, 600, 10, 10, 0x00ff00);
    ASSERT_TRUE(dup.CaptureFrame(1000, f, false));
    Cells drawn = CellsOf({{200, 100, 240, 130}, {1000, 600, 1010, 610}});
    Cells reported = CellsOf(f.dirtyRects);
    if (!GetImage()) {
        EXPECT_EQ(reported, drawn);
    } else {
        // The 128 x 128 blocks (two cells square) that hold the drawing.
        Cells blocks = CellsOf({{128, 0, 256, 256}, {896, 512, 1024, 640}});
        for (auto c : drawn) EXPECT_TRUE(reported.count(c)) << c.first << "," << c.second;
        for (auto c : reported) EXPECT_TRUE(blocks.count(c)) << c.first << "," << c.second;
    }
    EXPECT_EQ(PixelAt(f, 210, 110), kRed);
    EXPECT_EQ(PixelAt(f, 239, 129), kRed);
    EXPECT_EQ(PixelAt(f, 240, 130), kBlack);
    EXPECT_EQ(PixelAt(f, 1005, 605), kGreen);
    EXPECT_EQ(PixelAt(f, 600, 400), kBlack);
}

// The size is read again when the screen changes: the new size is even, and the first frame at
// that size is entirely dirty. An odd screen is reported one pixel smaller each way.
TEST_P(EngineTest, FollowsScreenSizeChanges) {
    XvfbServer odd(1367, 769);
    ASSERT_TRUE(odd.ok()) << odd.error();
    TestDisplay d(odd.display());
    ASSERT_TRUE(d.ok());
    d.CreateWindow(0, 0, 1367, 769, 0x202020);

    LogCapture logs;
    DesktopDuplicator dup({odd.display(), GetImage()});
    ASSERT_TRUE(dup.Initialize());
    EXPECT_EQ(dup.DesktopWidth(), 1366u);
    EXPECT_EQ(dup.DesktopHeight(), 768u);
    CapturedFrame f;
    ASSERT_TRUE(dup.CaptureFrame(1000, f, false));
    EXPECT_EQ(f.width, 1366u);
    EXPECT_EQ(f.dirtyRects, (std::vector<DirtyRect>{{0, 0, 1366, 768}}));

    orlith::test::ChildProcess xrandr;
    ASSERT_TRUE(xrandr.Start({"xrandr", "-d", odd.display(), "--fb", "1001x701"}));
    ASSERT_TRUE(xrandr.Wait(std::chrono::seconds(20)).has_value());
    bool sawNewFrame = false;
    for (int i = 0; i < 20 && !sawNewFrame; ++i) {
        if (dup.CaptureFrame(200, f, false) && f.width == 1000u) sawNewFrame = true;
    }
    ASSERT_TRUE(sawNewFrame);
    EXPECT_EQ(dup.DesktopWidth(), 1000u);
    EXPECT_EQ(dup.DesktopHeight(), 700u);
    EXPECT_EQ(f.height, 700u);
    EXPECT_EQ(f.dirtyRects, (std::vector<DirtyRect>{{0, 0, 1000, 700}}));
    if (!GetImage()) {
        EXPECT_TRUE(logs.Contains("X11 capture lost (screen size changed to 1001x701). Reinitializing..."));
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "GetImage" : "X11"; });

// The full-frame flag gives a complete picture from the X11 engine even when nothing changed.
TEST(DesktopDuplicatorX11, FullFrameFlagGivesWholeFrame) {
    XvfbServer xvfb(640, 480);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    DesktopDuplicator dup({xvfb.display(), false});
    ASSERT_TRUE(dup.Initialize());
    CapturedFrame f;
    ASSERT_TRUE(dup.CaptureFrame(1000, f, false));
    EXPECT_FALSE(dup.CaptureFrame(30, f, false));
    ASSERT_TRUE(dup.CaptureFrame(30, f, true));
    EXPECT_EQ(f.dirtyRects, (std::vector<DirtyRect>{{0, 0, 640, 480}}));
    EXPECT_NE(f.cpuImage, nullptr);
}

// Both engines see the same pixels, on the first frame and after a change.
TEST(DesktopDuplicatorEngines, SameImages) {
    XvfbServer xvfb(800, 600);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    TestDisplay d(xvfb.display());
    ASSERT_TRUE(d.ok());
    xcb_window_t win = d.CreateWindow(0, 0, 800, 600, 0x336699);
    for (int i = 0; i < 12; ++i) d.Fill(win, int16_t(i * 61), int16_t(i * 43), 57, 39, 0x010203u * uint32_t(i * 19));

    DesktopDuplicator x11({xvfb.display(), false});
    DesktopDuplicator plain({xvfb.display(), true});
    ASSERT_TRUE(x11.Initialize());
    ASSERT_TRUE(plain.Initialize());
    ASSERT_FALSE(x11.IsGetImageMode());
    ASSERT_TRUE(plain.IsGetImageMode());
    CapturedFrame a, b;
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(x11.CaptureFrame(1000, a, false));
        ASSERT_TRUE(plain.CaptureFrame(1000, b, false));
        ASSERT_EQ(a.width, b.width);
        ASSERT_EQ(a.height, b.height);
        EXPECT_EQ(std::memcmp(a.cpuImage, b.cpuImage, size_t(a.width) * a.height * 4), 0) << "round " << round;
        d.Fill(win, 300, 300, 200, 5, 0xfedcba);
        d.Fill(win, 5, 590, 790, 10, 0x00ff00);
    }
}

// A pointer shape defined on a window shows up as a new shape with its hot spot and pixels when
// the pointer enters the window; moving inside it updates only the position.
TEST(DesktopDuplicatorX11, PointerShapeAndPosition) {
    XvfbServer xvfb(640, 480);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    TestDisplay d(xvfb.display());
    ASSERT_TRUE(d.ok());
    xcb_connection_t* c = d.conn();

    // A core cursor w x h: source bits set in the left half, mask clear in the bottom four rows;
    // red foreground, blue background.
    auto makeCursor = [&](uint16_t w, uint16_t h, uint16_t hotX, uint16_t hotY) {
        xcb_pixmap_t source = xcb_generate_id(c), mask = xcb_generate_id(c);
        xcb_create_pixmap(c, 1, source, d.root(), w, h);
        xcb_create_pixmap(c, 1, mask, d.root(), w, h);
        xcb_gcontext_t gc = xcb_generate_id(c);
        uint32_t zero = 0, one = 1;
        xcb_create_gc(c, gc, source, XCB_GC_FOREGROUND, &zero);
        xcb_rectangle_t all{0, 0, w, h}, left{0, 0, uint16_t(w / 2), h}, top{0, 0, w, uint16_t(h - 4)};
        xcb_poly_fill_rectangle(c, source, gc, 1, &all);
        xcb_poly_fill_rectangle(c, mask, gc, 1, &all);
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &one);
        xcb_poly_fill_rectangle(c, source, gc, 1, &left);
        xcb_poly_fill_rectangle(c, mask, gc, 1, &top);
        xcb_cursor_t cursor = xcb_generate_id(c);
        xcb_create_cursor(c, cursor, source, mask, 65535, 0, 0, 0, 0, 65535, hotX, hotY);
        return cursor;
    };
    // Away from the pointer's starting place, the middle of the screen.
    d.CreateWindow(400, 300, 200, 150, 0x808080, 0, makeCursor(16, 16, 3, 5));
    d.CreateWindow(0, 0, 100, 100, 0x808080, 0, makeCursor(257, 20, 100, 2));

    DesktopDuplicator dup({xvfb.display(), false});
    ASSERT_TRUE(dup.Initialize());
    CapturedFrame f;
    ASSERT_TRUE(dup.CaptureFrame(1000, f, false));
    ASSERT_EQ(f.pointerUpdated, 1);
    uint32_t firstShape = f.shapeId;
    EXPECT_GE(firstShape, 1u);

    xcb_warp_pointer(c, XCB_NONE, d.root(), 0, 0, 0, 0, 450, 350);
    d.Sync();
    bool gotShape = false;
    for (int i = 0; i < 20 && !gotShape; ++i)
        gotShape = dup.CaptureFrame(200, f, false) && f.pointerUpdated && f.shapeId > firstShape;
    ASSERT_TRUE(gotShape);
    EXPECT_EQ(f.shapeId, firstShape + 1);
    EXPECT_EQ(f.shapeWidth, 16u);
    EXPECT_EQ(f.shapeHeight, 16u);
    EXPECT_EQ(f.shapePitch, 64u);
    EXPECT_EQ(f.shapeType, 2);
    EXPECT_EQ(f.hotspotX, 3);
    EXPECT_EQ(f.hotspotY, 5);
    EXPECT_EQ(f.pointerVisible, 1);
    EXPECT_EQ(f.pointerX, 450 - 3);
    EXPECT_EQ(f.pointerY, 350 - 5);
    ASSERT_EQ(f.shapePixels.size(), 16u * 16u * 4u);
    auto shapePixel = [&](int x, int y) {
        const uint8_t* p = f.shapePixels.data() + (y * 16 + x) * 4;
        return std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(shapePixel(1, 1), kRed);                                       // source set: foreground
    EXPECT_EQ(shapePixel(12, 1), (std::array<uint8_t, 4>{255, 0, 0, 255}));  // source clear: background blue
    EXPECT_EQ(shapePixel(1, 13), (std::array<uint8_t, 4>{0, 0, 0, 0}));      // outside the mask
    brelin::CursorUpdatePacket packet = f.CursorPacket();
    EXPECT_EQ(packet.shapeSerial, f.shapeId);
    EXPECT_EQ(packet.x, 447);
    EXPECT_EQ(packet.hotY, 5);

    xcb_warp_pointer(c, XCB_NONE, d.root(), 0, 0, 0, 0, 460, 360);
    d.Sync();
    bool moved = false;
    for (int i = 0; i < 20 && !moved; ++i) moved = dup.CaptureFrame(200, f, false) && f.pointerUpdated;
    ASSERT_TRUE(moved);
    EXPECT_EQ(f.pointerX, 457);
    EXPECT_EQ(f.pointerY, 355);
    EXPECT_EQ(f.shapeId, firstShape + 1);
    EXPECT_TRUE(f.shapePixels.empty());
    EXPECT_TRUE(f.dirtyRects.empty());  // the pointer is not in the pixels

    // A shape wider than 256 pixels is refused; the previous one stays, position and all.
    LogCapture logs;
    xcb_warp_pointer(c, XCB_NONE, d.root(), 0, 0, 0, 0, 50, 50);
    d.Sync();
    bool warned = false;
    for (int i = 0; i < 20 && !warned; ++i) {
        dup.CaptureFrame(200, f, false);
        warned = logs.Contains("Unsupported pointer shape type 2 (257x20); keeping the previous shape.");
    }
    ASSERT_TRUE(warned);
    EXPECT_EQ(f.shapeId, firstShape + 1);
    EXPECT_EQ(f.shapeWidth, 16u);
    EXPECT_EQ(f.hotspotX, 3);
    EXPECT_EQ(f.pointerX, 50 - 3);
}

// The GetImage engine (here forced by the environment) reports the hot spot position on every
// frame and never a shape.
TEST(DesktopDuplicatorGetImage, PointerPositionWithoutShapes) {
    XvfbServer xvfb(640, 480);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    TestDisplay d(xvfb.display());
    ASSERT_TRUE(d.ok());
    xcb_warp_pointer(d.conn(), XCB_NONE, d.root(), 0, 0, 0, 0, 123, 45);
    d.Sync();
    setenv("BRELIN_CAPTURE_FALLBACK", "1", 1);
    DesktopDuplicator dup({xvfb.display(), false});
    unsetenv("BRELIN_CAPTURE_FALLBACK");
    ASSERT_TRUE(dup.Initialize());
    EXPECT_TRUE(dup.IsGetImageMode());
    CapturedFrame f;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(dup.CaptureFrame(0, f, false));
        EXPECT_EQ(f.pointerUpdated, 1);
        EXPECT_EQ(f.pointerVisible, 1);
        EXPECT_EQ(f.pointerX, 123);
        EXPECT_EQ(f.pointerY, 45);
        EXPECT_EQ(f.shapeId, 0u);
        EXPECT_TRUE(f.shapePixels.empty());
    }
}

// Without MIT-SHM or DAMAGE the X11 engine cannot start and GetImage serves the session.
class MissingExtensionTest : public ::testing::TestWithParam<const char*> {};

TEST_P(MissingExtensionTest, FallsBackToGetImage) {
    XvfbServer xvfb(640, 480, 24, {"-extension", GetParam()});
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    LogCapture logs;
    DesktopDuplicator dup({xvfb.display(), false});
    ASSERT_TRUE(dup.Initialize());
    EXPECT_TRUE(dup.IsGetImageMode());
    EXPECT_TRUE(logs.Contains("X11 SHM/XDamage capture unavailable on current display configuration."));
    EXPECT_TRUE(logs.Contains("Screen capture successfully initialized using GetImage fallback engine."));
    CapturedFrame f;
    ASSERT_TRUE(dup.CaptureFrame(100, f, false));
    EXPECT_EQ(f.dirtyRects, (std::vector<DirtyRect>{{0, 0, 640, 480}}));
}

INSTANTIATE_TEST_SUITE_P(Extensions, MissingExtensionTest, ::testing::Values("MIT-SHM", "DAMAGE"),
                         [](const auto& info) { return std::string(info.param) == "MIT-SHM" ? "NoShm" : "NoDamage"; });

TEST(DesktopDuplicatorNoDisplay, FailsCleanly) {
    LogCapture logs;
    DesktopDuplicator dup({"unix:987654", false});
    CapturedFrame f;
    EXPECT_FALSE(dup.CaptureFrame(0, f, true));  // not initialised
    EXPECT_FALSE(dup.Initialize());
    EXPECT_TRUE(logs.Contains("Failed to initialize both X11 SHM and GetImage capture engines."));
    EXPECT_FALSE(dup.CaptureFrame(0, f, true));
}

}  // namespace
