// HostSession with its default capture and input engines on a private Xvfb, over real peer
// connections on 127.0.0.1: what the test draws reaches the receiver's canvas, and the viewer's
// pointer moves the X pointer.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "SessionHarness.h"
#include "TestDisplay.h"
#include "host_media/DesktopDuplicator.h"
#include "host_media/InputInjector.h"

namespace brelin::test {
namespace {

using orlith::test::TestDisplay;
using orlith::test::XvfbServer;

constexpr uint32_t kW = 640, kH = 384;

void FillExpected(std::vector<uint8_t>& px, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint32_t rgb) {
    for (uint32_t y = y0; y < y0 + h; ++y)
        for (uint32_t x = x0; x < x0 + w; ++x) {
            uint8_t* p = px.data() + (size_t(y) * kW + x) * 4;
            p[0] = uint8_t(rgb);
            p[1] = uint8_t(rgb >> 8);
            p[2] = uint8_t(rgb >> 16);
            p[3] = 255;
        }
}

PlayerFrame Expected(const std::vector<uint8_t>& px) {
    PlayerFrame f;
    f.width = kW;
    f.height = kH;
    f.pixels = std::make_shared<const std::vector<uint8_t>>(px);
    return f;
}

TEST(HostSessionX11Test, StreamsTheDisplayAndInjectsThePointer) {
    XvfbServer xvfb(kW, kH);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    TestDisplay d(xvfb.display());
    ASSERT_TRUE(d.ok());
    const xcb_window_t win = d.CreateWindow(0, 0, kW, kH, 0x000000, XCB_EVENT_MASK_POINTER_MOTION);
    d.Fill(win, 64, 64, 128, 64, 0xFF0000);
    std::vector<uint8_t> px(size_t(kW) * kH * 4);
    FillExpected(px, 0, 0, kW, kH, 0x000000);
    FillExpected(px, 64, 64, 128, 64, 0xFF0000);

    HostSessionSettings settings;
    settings.frameSource = std::make_shared<DesktopDuplicator>(DesktopDuplicator::Options{xvfb.display(), false});
    settings.inputSink = std::make_shared<InputInjector>(xvfb.display());
    SessionHarness s(settings, SessionHarness::Config{});
    ASSERT_TRUE(s.Connect());
    ASSERT_TRUE(s.WaitForCanvas(Expected(px))) << s.viewer->DifferingPixels(Expected(px)) << " pixels differ";

    d.Fill(win, 300, 200, 70, 90, 0x0000FF);
    FillExpected(px, 300, 200, 70, 90, 0x0000FF);
    ASSERT_TRUE(s.WaitForCanvas(Expected(px))) << s.viewer->DifferingPixels(Expected(px)) << " pixels differ";

    const size_t cursorUpdates = s.viewer->cursorUpdates();
    ASSERT_TRUE(s.viewer->SendPointerMove(1, 320, 100));
    auto motion = d.WaitFor(
        [](xcb_generic_event_t* e) {
            if ((e->response_type & 0x7f) != XCB_MOTION_NOTIFY) return false;
            auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
            return m->root_x == 320 && m->root_y == 100;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(motion) << "the X pointer did not reach (320, 100)";
    // The capture engine reports the new position to the viewer.
    EXPECT_TRUE(s.viewer->WaitFor([&] { return s.viewer->cursorUpdatesLocked() > cursorUpdates; }, 10s));
}

}  // namespace
}  // namespace brelin::test
