// Input injection into a private Xvfb: the events must reach the test's own window as X events.

#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <set>

#include "TestDisplay.h"
#include "host_media/InputInjector.h"
#include "host_media/KeyboardTable.h"
#include "support/TestSupport.h"

namespace {

using brelin::InputEvent;
using brelin::InputInjector;
using brelin::InputKind;
using orlith::test::LogCapture;
using orlith::test::TestDisplay;
using orlith::test::XEvent;
using orlith::test::XvfbServer;

constexpr uint32_t kEventMask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                                XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION;

InputEvent Mouse(InputKind kind, int32_t x, int32_t y, uint8_t button = 0, int16_t wheel = 0) {
    InputEvent e;
    e.kind = uint8_t(kind);
    e.x = x;
    e.y = y;
    e.button = button;
    e.wheelDelta = wheel;
    return e;
}

InputEvent Key(InputKind kind, uint16_t vk, uint16_t scan, bool extended) {
    InputEvent e;
    e.kind = uint8_t(kind);
    e.virtualKey = vk;
    e.scanCode = scan;
    e.keyFlags = extended ? brelin::kKeyFlagExtended : 0;
    return e;
}

class InjectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.ok()) << xvfb.error();
        display = std::make_unique<TestDisplay>(xvfb.display());
        ASSERT_TRUE(display->ok());
        window = display->CreateWindow(0, 0, 1280, 720, 0x000000, kEventMask);
        xcb_set_input_focus(display->conn(), XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        display->Sync();
        injector = std::make_unique<InputInjector>(xvfb.display());
        injector->Initialize(1280, 720);
    }

    // The next event of that type on the window, or null after a generous bound.
    XEvent Next(uint8_t type) { return display->WaitForType(type); }

    std::pair<int, int> PointerPosition() {
        auto* r =
            xcb_query_pointer_reply(display->conn(), xcb_query_pointer(display->conn(), display->root()), nullptr);
        std::pair<int, int> p{r->root_x, r->root_y};
        std::free(r);
        return p;
    }

    uint16_t ButtonMask() {
        auto* r =
            xcb_query_pointer_reply(display->conn(), xcb_query_pointer(display->conn(), display->root()), nullptr);
        uint16_t m = r->mask;
        std::free(r);
        return m;
    }

    int KeysDown() {
        auto* r = xcb_query_keymap_reply(display->conn(), xcb_query_keymap(display->conn()), nullptr);
        int n = 0;
        for (uint8_t b : r->keys) n += __builtin_popcount(b);
        std::free(r);
        return n;
    }

    XvfbServer xvfb{1280, 720};
    std::unique_ptr<TestDisplay> display;
    xcb_window_t window = 0;
    std::unique_ptr<InputInjector> injector;
};

TEST(InputInjectorCoordinates, ScaledAndClamped) {
    EXPECT_EQ(InputInjector::ToAbsolute(960, 1920), 32767);
    EXPECT_EQ(InputInjector::ToAbsolute(-5, 1920), 0);
    EXPECT_EQ(InputInjector::ToAbsolute(5000, 1920), 65535);
    EXPECT_EQ(InputInjector::ToAbsolute(1919, 1920), 65500);
    // Back to pixels: every pixel of a desktop the size of the screen comes back unchanged.
    for (uint32_t extent : {1920u, 1366u, 1367u, 720u})
        for (int32_t x = 0; x < int32_t(extent); ++x)
            ASSERT_EQ(InputInjector::AbsoluteToScreen(InputInjector::ToAbsolute(x, extent), extent), x) << extent;
    EXPECT_EQ(InputInjector::AbsoluteToScreen(65535, 1920), 1919);
    EXPECT_EQ(InputInjector::AbsoluteToScreen(0, 1920), 0);
}

TEST_F(InjectorTest, MovesArriveAndAreClamped) {
    EXPECT_EQ(injector->MovePointer(300, 200), 1);
    auto e = Next(XCB_MOTION_NOTIFY);
    ASSERT_NE(e, nullptr);
    auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e.get());
    EXPECT_EQ(m->event_x, 300);
    EXPECT_EQ(m->event_y, 200);

    const std::array<std::array<int, 4>, 3> cases = {{{-5, -5, 0, 0}, {5000, 5000, 1279, 719}, {640, 360, 640, 360}}};
    for (auto [x, y, ex, ey] : cases) {
        EXPECT_EQ(injector->Inject(Mouse(InputKind::MouseMove, x, y)), 1);
        EXPECT_EQ(PointerPosition(), std::make_pair(ex, ey)) << x << "," << y;
    }
    // A desktop reported at half the size still reaches the whole screen.
    injector->Initialize(640, 360);
    EXPECT_EQ(injector->MovePointer(320, 180), 1);
    EXPECT_EQ(PointerPosition(), std::make_pair(640, 360));
}

TEST_F(InjectorTest, ButtonsMoveFirstAndFollowTheSetRules) {
    EXPECT_EQ(injector->Inject(Mouse(InputKind::ButtonDown, 100, 50, 2)), 1);  // right
    auto e = Next(XCB_BUTTON_PRESS);
    ASSERT_NE(e, nullptr);
    auto* b = reinterpret_cast<xcb_button_press_event_t*>(e.get());
    EXPECT_EQ(b->detail, 3);
    EXPECT_EQ(b->event_x, 100);
    EXPECT_EQ(b->event_y, 50);
    EXPECT_EQ(injector->Inject(Mouse(InputKind::ButtonUp, 110, 60, 2)), 1);
    e = Next(XCB_BUTTON_RELEASE);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(reinterpret_cast<xcb_button_release_event_t*>(e.get())->detail, 3);
    EXPECT_EQ(reinterpret_cast<xcb_button_release_event_t*>(e.get())->event_x, 110);

    EXPECT_EQ(injector->Inject(Mouse(InputKind::ButtonDown, 10, 10, 3)), 1);  // middle
    e = Next(XCB_BUTTON_PRESS);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(reinterpret_cast<xcb_button_press_event_t*>(e.get())->detail, 2);
    EXPECT_EQ(injector->Inject(Mouse(InputKind::ButtonUp, 10, 10, 3)), 1);

    // Two downs and one up of the same button leave nothing held.
    EXPECT_EQ(injector->Inject(Mouse(InputKind::ButtonDown, 10, 10, 1)), 1);
    EXPECT_EQ(injector->Inject(Mouse(InputKind::ButtonDown, 10, 10, 1)), 1);
    EXPECT_EQ(injector->HeldButtonCount(), 1u);
    EXPECT_EQ(injector->Inject(Mouse(InputKind::ButtonUp, 10, 10, 1)), 1);
    EXPECT_EQ(injector->HeldButtonCount(), 0u);
    EXPECT_EQ(ButtonMask() & XCB_KEY_BUT_MASK_BUTTON_1, 0);

    // Unknown buttons and kinds insert nothing and change nothing.
    EXPECT_EQ(injector->Inject(Mouse(InputKind::ButtonDown, 10, 10, 4)), 0);
    EXPECT_EQ(injector->HeldButtonCount(), 0u);
    InputEvent odd;
    odd.kind = 9;
    EXPECT_EQ(injector->Inject(odd), 0);
    odd.kind = 0;
    EXPECT_EQ(injector->Inject(odd), 0);
}

TEST_F(InjectorTest, WheelTurnsBecomeButtonClicks) {
    auto clicks = [&](uint8_t button) {
        int n = 0;
        while (auto e = display->WaitFor(
                   [](xcb_generic_event_t* ev) {
                       uint8_t t = ev->response_type & 0x7f;
                       return t == XCB_BUTTON_PRESS || t == XCB_BUTTON_RELEASE;
                   },
                   std::chrono::milliseconds(300))) {
            auto* b = reinterpret_cast<xcb_button_press_event_t*>(e.get());
            EXPECT_EQ(b->detail, button);
            if ((e->response_type & 0x7f) == XCB_BUTTON_PRESS) ++n;
        }
        return n;
    };
    EXPECT_EQ(injector->Inject(Mouse(InputKind::Wheel, 400, 300, 0, -120)), 1);
    EXPECT_EQ(PointerPosition(), std::make_pair(400, 300));  // the turn moves the pointer first
    EXPECT_EQ(clicks(5), 1);
    EXPECT_EQ(injector->Inject(Mouse(InputKind::Wheel, 400, 300, 0, 240)), 1);
    EXPECT_EQ(clicks(4), 2);
    // Remainders are carried: two half notches make one click.
    EXPECT_EQ(injector->Inject(Mouse(InputKind::Wheel, 400, 300, 0, 60)), 1);
    EXPECT_EQ(injector->Inject(Mouse(InputKind::Wheel, 400, 300, 0, 60)), 1);
    EXPECT_EQ(clicks(4), 1);
}

TEST_F(InjectorTest, KeysByScanCodeOrVirtualKey) {
    struct Case {
        uint16_t vk, scan;
        bool extended;
        uint8_t keycode;
    } cases[] = {
        {'A', 0x1E, false, 38},                    // scan code wins over the virtual key
        {0, 0x1D, true, 105},                      // right Ctrl
        {0, 0x48, true, 111},                      // arrow up
        {0, 0x48, false, 80},                      // keypad 8
        {'A', 0, false, 38},                       // virtual key through its keysym
        {brelin::vk::kNumpad0 + 7, 0, false, 79},  // keypad 7 (Num Lock variant)
        {brelin::vk::kRMenu, 0, false, 108},       // right Alt
    };
    for (const auto& c : cases) {
        EXPECT_EQ(injector->Inject(Key(InputKind::KeyDown, c.vk, c.scan, c.extended)), 1);
        auto e = Next(XCB_KEY_PRESS);
        ASSERT_NE(e, nullptr) << int(c.keycode);
        EXPECT_EQ(reinterpret_cast<xcb_key_press_event_t*>(e.get())->detail, c.keycode);
        EXPECT_EQ(injector->Inject(Key(InputKind::KeyUp, c.vk, c.scan, c.extended)), 1);
        e = Next(XCB_KEY_RELEASE);
        ASSERT_NE(e, nullptr) << int(c.keycode);
        EXPECT_EQ(reinterpret_cast<xcb_key_release_event_t*>(e.get())->detail, c.keycode);
    }
    EXPECT_EQ(injector->HeldKeyCount(), 0u);
    EXPECT_EQ(KeysDown(), 0);
    // A key neither the table nor the key map knows inserts nothing.
    EXPECT_EQ(injector->Inject(Key(InputKind::KeyDown, 0, 0x7F, false)), 0);
    EXPECT_EQ(injector->Inject(Key(InputKind::KeyDown, 0xFF, 0, false)), 0);
    EXPECT_EQ(injector->HeldKeyCount(), 0u);
}

TEST_F(InjectorTest, ReleaseAllLeavesNothingPressed) {
    LogCapture logs;
    injector->ReleaseAll();
    EXPECT_FALSE(logs.Contains("Released"));

    EXPECT_EQ(injector->Inject(Key(InputKind::KeyDown, 0, 0x1D, true)), 1);  // right Ctrl by scan code
    EXPECT_EQ(injector->Inject(Key(InputKind::KeyDown, 'B', 0, false)), 1);  // B by virtual key
    EXPECT_EQ(injector->Inject(Mouse(InputKind::ButtonDown, 20, 20, 1)), 1);
    ASSERT_NE(Next(XCB_BUTTON_PRESS), nullptr);
    EXPECT_EQ(KeysDown(), 2);
    EXPECT_NE(ButtonMask() & XCB_KEY_BUT_MASK_BUTTON_1, 0);

    injector->ReleaseAll();
    std::set<int> released;
    for (int i = 0; i < 2; ++i) {
        auto e = Next(XCB_KEY_RELEASE);
        ASSERT_NE(e, nullptr);
        released.insert(reinterpret_cast<xcb_key_release_event_t*>(e.get())->detail);
    }
    EXPECT_EQ(released, (std::set<int>{105, 56}));
    auto b = Next(XCB_BUTTON_RELEASE);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<xcb_button_release_event_t*>(b.get())->detail, 1);
    EXPECT_EQ(KeysDown(), 0);
    EXPECT_EQ(ButtonMask() & XCB_KEY_BUT_MASK_BUTTON_1, 0);
    EXPECT_EQ(injector->HeldKeyCount(), 0u);
    EXPECT_EQ(injector->HeldButtonCount(), 0u);
    EXPECT_TRUE(logs.Contains("Released 2 held key(s) and 1 button(s)."));
}

// The keysyms of the table are what the X server's own key map gives those keycodes.
TEST(KeyboardTableOnXvfb, MatchesServerKeyMap) {
    orlith::test::XvfbServer xvfb(320, 240);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_setup_t* setup = xcb_get_setup(c);
    uint8_t count = uint8_t(setup->max_keycode - setup->min_keycode + 1);
    xcb_get_keyboard_mapping_reply_t* r =
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
    ASSERT_NE(r, nullptr);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
    const int per = r->keysyms_per_keycode;
    auto has = [&](int keycode, uint32_t keysym) {
        for (int i = 0; i < per; ++i)
            if (syms[(keycode - setup->min_keycode) * per + i] == keysym) return true;
        return false;
    };
    for (const auto& k : brelin::kKeyboardKeys) {
        EXPECT_TRUE(has(k.xKeycode, k.keysym)) << k.name << " keycode " << int(k.xKeycode);
        if (k.keysymNumLockOff) {
            EXPECT_TRUE(has(k.xKeycode, k.keysymNumLockOff)) << k.name;
        }
    }
    std::free(r);
    xcb_disconnect(c);
}

}  // namespace
