// The renderer on a window of a private Xvfb, in both ways of presenting: what the X server shows
// is read back from the window itself.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>

#include "support/TestSupport.h"
#include "viewer_media/GlRenderer.h"
#include "viewer_media/GlTarget.h"

using namespace std::chrono_literals;

namespace brelin {
namespace {

constexpr uint32_t kWidth = 320, kHeight = 240;

class X11Window : public ::testing::Test {
protected:
    explicit X11Window(std::vector<std::string> xvfbArgs = {}) : xvfb_(640, 480, 24, std::move(xvfbArgs)) {}

    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
        conn_ = xcb_connect(xvfb_.display().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(conn_));
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        // A white background, so that a cleared window cannot pass for a drawn one.
        const uint32_t values[] = {screen->white_pixel};
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, kWidth, kHeight, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
        xcb_map_window(conn_, window_);
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    }
    void TearDown() override {
        renderer_.Shutdown();
        if (conn_) xcb_disconnect(conn_);
    }

    // The window's pixels as the server holds them: B, G, R, X.
    std::vector<uint8_t> WindowPixels() {
        xcb_get_image_reply_t* image = xcb_get_image_reply(
            conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, 0, 0, kWidth, kHeight, ~0u), nullptr);
        std::vector<uint8_t> out;
        if (!image) return out;
        const uint8_t* data = xcb_get_image_data(image);
        out.assign(data, data + xcb_get_image_data_length(image));
        std::free(image);
        return out;
    }
    static std::array<uint8_t, 3> At(const std::vector<uint8_t>& p, uint32_t x, uint32_t y) {
        const uint8_t* px = p.data() + (size_t{y} * kWidth + x) * 4;
        return {px[0], px[1], px[2]};
    }

    void UploadHalves() {
        // The left half of a 256 × 192 desktop red, the right half blue; letterboxed at 0, 0 (scale 1.25).
        std::vector<uint8_t> red(64 * 64 * 4), blue(64 * 64 * 4);
        for (size_t i = 0; i < red.size(); i += 4) {
            red[i + 2] = blue[i] = 255;
            red[i + 3] = blue[i + 3] = 255;
        }
        for (uint32_t y = 0; y < 192; y += 64)
            for (uint32_t x = 0; x < 256; x += 64)
                ASSERT_TRUE(renderer_.UploadTile(x < 128 ? red : blue, x, y, 64, 64, 256, 192, false));
        ASSERT_TRUE(renderer_.UploadTile({}, 0, 0, 0, 0, 256, 192, true));
    }
    void ExpectHalves(const std::vector<uint8_t>& p) {
        ASSERT_EQ(p.size(), size_t{kWidth} * kHeight * 4);
        EXPECT_EQ(At(p, 10, 10), (std::array<uint8_t, 3>{0, 0, 255}));
        EXPECT_EQ(At(p, 150, 230), (std::array<uint8_t, 3>{0, 0, 255}));
        EXPECT_EQ(At(p, 170, 10), (std::array<uint8_t, 3>{255, 0, 0}));
        EXPECT_EQ(At(p, 319, 239), (std::array<uint8_t, 3>{255, 0, 0}));
    }

    orlith::test::XvfbServer xvfb_;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t window_ = 0;
    orlith::test::Event presents_;
    GlRenderer renderer_;
};

class X11RendererTest : public X11Window, public ::testing::WithParamInterface<X11PresentMode> {};

TEST_P(X11RendererTest, ShowsTheCanvasAndRepaintsWhenExposed) {
    renderer_.onPresented = [this](uint64_t) { presents_.Set(); };
    ASSERT_TRUE(renderer_.Initialize(CreateX11GlTarget(xvfb_.display(), window_, GetParam()), kWidth, kHeight));
    UploadHalves();
    ASSERT_TRUE(renderer_.Flush(20s));
    ExpectHalves(WindowPixels());

    // A change of one cell reaches the window.
    std::vector<uint8_t> green(64 * 64 * 4);
    for (size_t i = 0; i < green.size(); i += 4) green[i + 1] = green[i + 3] = 255;
    ASSERT_TRUE(renderer_.UploadTile(green, 192, 128, 64, 64, 256, 192, true));
    ASSERT_TRUE(renderer_.Flush(20s));
    std::vector<uint8_t> p = WindowPixels();
    EXPECT_EQ(At(p, 300, 220), (std::array<uint8_t, 3>{0, 255, 0}));
    EXPECT_EQ(At(p, 300, 100), (std::array<uint8_t, 3>{255, 0, 0}));

    // The server clears the window to white and sends Expose: the renderer draws everything again.
    const int before = presents_.count();
    xcb_clear_area(conn_, 1, window_, 0, 0, 0, 0);
    xcb_flush(conn_);
    ASSERT_TRUE(presents_.Wait(20s, before + 1));
    p = WindowPixels();
    EXPECT_EQ(At(p, 10, 10), (std::array<uint8_t, 3>{0, 0, 255}));
    EXPECT_EQ(At(p, 300, 220), (std::array<uint8_t, 3>{0, 255, 0}));
}

TEST_P(X11RendererTest, FailsOnAWindowThatDoesNotExist) {
    orlith::test::LogCapture log;
    EXPECT_FALSE(renderer_.Initialize(CreateX11GlTarget(xvfb_.display(), window_ + 1000, GetParam()), kWidth, kHeight));
    EXPECT_FALSE(renderer_.UploadTile({}, 0, 0, 0, 0, 64, 64, true));
    EXPECT_TRUE(log.Contains("Failed to create OpenGL context and surface."));
}

// A server without MIT-SHM (as a remote display would be): the automatic choice falls back to the
// EGL window surface, and asking for shared memory fails.
class X11WithoutShmTest : public X11Window {
protected:
    X11WithoutShmTest() : X11Window({"-extension", "MIT-SHM"}) {}
};

TEST_F(X11WithoutShmTest, AutomaticFallsBackToTheWindowSurface) {
    EXPECT_FALSE(renderer_.Initialize(CreateX11GlTarget(xvfb_.display(), window_, X11PresentMode::SharedMemory), kWidth,
                                      kHeight));
    ASSERT_TRUE(
        renderer_.Initialize(CreateX11GlTarget(xvfb_.display(), window_, X11PresentMode::Automatic), kWidth, kHeight));
    UploadHalves();
    ASSERT_TRUE(renderer_.Flush(20s));
    ExpectHalves(WindowPixels());
}

INSTANTIATE_TEST_SUITE_P(Modes, X11RendererTest,
                         ::testing::Values(X11PresentMode::SharedMemory, X11PresentMode::EglSurface,
                                           X11PresentMode::Automatic),
                         [](const auto& info) {
                             switch (info.param) {
                                 case X11PresentMode::SharedMemory:
                                     return std::string("SharedMemory");
                                 case X11PresentMode::EglSurface:
                                     return std::string("EglSurface");
                                 default:
                                     return std::string("Automatic");
                             }
                         });

}  // namespace
}  // namespace brelin
