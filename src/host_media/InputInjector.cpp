#include "host_media/InputInjector.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "base/Log.h"
#include "host_media/KeyboardTable.h"

namespace brelin {

namespace {
constexpr const char* kTag = "InputInjector";
constexpr int32_t kAbsoluteMax = 65535;
constexpr int32_t kWheelStep = 120;
constexpr uint8_t kWheelUpButton = 4, kWheelDownButton = 5;

// Viewer button numbers (1 left, 2 right, 3 middle) to X buttons (1 left, 2 middle, 3 right).
uint8_t XButton(uint8_t button) {
    switch (button) {
        case 1:
            return 1;
        case 2:
            return 3;
        case 3:
            return 2;
        default:
            return 0;
    }
}
}  // namespace

int32_t InputInjector::ToAbsolute(int32_t value, uint32_t extent) {
    if (extent == 0) return 0;
    int64_t a = int64_t(value) * kAbsoluteMax / int64_t(extent);
    return int32_t(std::clamp<int64_t>(a, 0, kAbsoluteMax));
}

int32_t InputInjector::AbsoluteToScreen(int32_t absolute, uint32_t screenExtent) {
    if (screenExtent == 0) return 0;
    int64_t p = (int64_t(absolute) * screenExtent + kAbsoluteMax / 2) / kAbsoluteMax;
    return int32_t(std::clamp<int64_t>(p, 0, int64_t(screenExtent) - 1));
}

InputInjector::InputInjector(std::string displayName) {
    int screenNumber = 0;
    conn_ = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    if (int err = xcb_connection_has_error(conn_)) {
        std::ostringstream s;
        s << "Cannot connect to the X display for input injection: connection error " << err;
        Log(Error, kTag, s.str());
        return;
    }
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return;
    root_ = it.data->root;
    screenWidth_ = it.data->width_in_pixels;
    screenHeight_ = it.data->height_in_pixels;
    minKeycode_ = setup->min_keycode;
    maxKeycode_ = setup->max_keycode;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_test_id);
    xcb_test_get_version_reply_t* v =
        ext && ext->present ? xcb_test_get_version_reply(conn_, xcb_test_get_version(conn_, 2, 2), nullptr) : nullptr;
    if (!v) {
        Log(Error, kTag, "XTest extension unavailable: input injection disabled.");
        return;
    }
    std::free(v);
    usable_ = true;
    RefreshKeymap();
}

InputInjector::~InputInjector() {
    if (usable_) ReleaseAll();
    if (conn_) xcb_disconnect(conn_);
}

void InputInjector::Initialize(uint32_t width, uint32_t height) {
    width_ = width ? width : 1920;
    height_ = height ? height : 1080;
    if (usable_) {
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, root_), nullptr);
        if (g) {
            screenWidth_ = g->width;
            screenHeight_ = g->height;
            std::free(g);
        }
    }
    std::ostringstream s;
    s << "InputInjector initialized with desktop bounds: " << width_.load() << "x" << height_.load();
    Log(Info, kTag, s.str());
}

void InputInjector::SendFake(uint8_t type, uint8_t detail, int16_t x, int16_t y, std::vector<uint32_t>& cookies,
                             bool withRoot) {
    cookies.push_back(
        xcb_test_fake_input_checked(conn_, type, detail, XCB_CURRENT_TIME, withRoot ? root_ : XCB_NONE, x, y, 0)
            .sequence);
}

void InputInjector::SendMotion(int32_t x, int32_t y, std::vector<uint32_t>& cookies) {
    int32_t ax = ToAbsolute(x, width_);
    int32_t ay = ToAbsolute(y, height_);
    int16_t px = int16_t(AbsoluteToScreen(ax, screenWidth_));
    int16_t py = int16_t(AbsoluteToScreen(ay, screenHeight_));
    SendFake(XCB_MOTION_NOTIFY, 0, px, py, cookies, true);  // detail 0: absolute
}

bool InputInjector::CheckAll(const std::vector<uint32_t>& cookies) {
    bool ok = true;
    for (uint32_t c : cookies) {
        if (xcb_generic_error_t* e = xcb_request_check(conn_, xcb_void_cookie_t{c})) {
            std::free(e);
            ok = false;
        }
    }
    return ok && !xcb_connection_has_error(conn_);
}

void InputInjector::DrainEvents() {
    // Nothing is selected, but every client gets MappingNotify; it means the keymap changed.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
        if ((ev->response_type & 0x7f) == XCB_MAPPING_NOTIFY) keymapStale_ = true;
        std::free(ev);
    }
}

void InputInjector::RefreshKeymap() {
    std::lock_guard<std::mutex> l(keymapMutex_);
    if (!keymapStale_.exchange(false)) return;
    uint8_t count = uint8_t(maxKeycode_ - minKeycode_ + 1);
    xcb_get_keyboard_mapping_reply_t* r =
        xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, minKeycode_, count), nullptr);
    if (!r) {
        keymapStale_ = true;
        return;
    }
    keysymsPerKeycode_ = r->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
    int n = xcb_get_keyboard_mapping_keysyms_length(r);
    keysyms_.assign(syms, syms + std::max(n, 0));
    std::free(r);
}

uint8_t InputInjector::LookupKeysym(uint32_t keysym) {
    RefreshKeymap();
    std::lock_guard<std::mutex> l(keymapMutex_);
    if (keysymsPerKeycode_ <= 0) return 0;
    size_t keycodes = keysyms_.size() / size_t(keysymsPerKeycode_);
    // The lowest shift level wins, then the lowest keycode.
    for (int level = 0; level < keysymsPerKeycode_; ++level)
        for (size_t k = 0; k < keycodes; ++k)
            if (keysyms_[k * size_t(keysymsPerKeycode_) + size_t(level)] == keysym) return uint8_t(minKeycode_ + k);
    return 0;
}

uint8_t InputInjector::KeycodeFor(const HeldKey& key) {
    uint8_t keycode = 0;
    if (key.scanCode != 0) {
        if (const KeyboardKey* k = FindKeyByScanCode(key.scanCode, key.extended)) keycode = k->xKeycode;
    } else if (auto m = FindKeyByVirtualKey(key.virtualKey)) {
        keycode = LookupKeysym(m->keysym);
        if (keycode == 0) keycode = m->key->xKeycode;
    }
    if (keycode < minKeycode_ || keycode > maxKeycode_) return 0;
    return keycode;
}

int InputInjector::Inject(const InputEvent& event) {
    if (!usable_) return 0;
    DrainEvents();
    std::vector<uint32_t> cookies;
    switch (static_cast<InputKind>(event.kind)) {
        case InputKind::MouseMove:
            SendMotion(event.x, event.y, cookies);
            break;
        case InputKind::ButtonDown:
        case InputKind::ButtonUp: {
            uint8_t xb = XButton(event.button);
            if (xb == 0) return 0;
            bool down = event.kind == uint8_t(InputKind::ButtonDown);
            {
                std::lock_guard<std::mutex> l(mutex_);
                if (down)
                    heldButtons_.insert(event.button);
                else
                    heldButtons_.erase(event.button);
            }
            SendMotion(event.x, event.y, cookies);
            SendFake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, xb, 0, 0, cookies, false);
            break;
        }
        case InputKind::Wheel: {
            int32_t clicks = 0;
            {
                std::lock_guard<std::mutex> l(mutex_);
                // A turn the other way starts afresh rather than first paying back the remainder.
                if ((wheelRemainder_ > 0 && event.wheelDelta < 0) || (wheelRemainder_ < 0 && event.wheelDelta > 0))
                    wheelRemainder_ = 0;
                wheelRemainder_ += event.wheelDelta;
                clicks = wheelRemainder_ / kWheelStep;
                wheelRemainder_ -= clicks * kWheelStep;
            }
            SendMotion(event.x, event.y, cookies);
            uint8_t button = clicks > 0 ? kWheelUpButton : kWheelDownButton;
            for (int32_t i = 0; i < std::abs(clicks); ++i) {
                SendFake(XCB_BUTTON_PRESS, button, 0, 0, cookies, false);
                SendFake(XCB_BUTTON_RELEASE, button, 0, 0, cookies, false);
            }
            break;
        }
        case InputKind::KeyDown:
        case InputKind::KeyUp: {
            HeldKey key{event.scanCode ? uint16_t(0) : event.virtualKey, event.scanCode,
                        (event.keyFlags & kKeyFlagExtended) != 0};
            uint8_t keycode = KeycodeFor(key);
            if (keycode == 0) return 0;
            bool down = event.kind == uint8_t(InputKind::KeyDown);
            {
                std::lock_guard<std::mutex> l(mutex_);
                if (down)
                    heldKeys_.insert(key);
                else
                    heldKeys_.erase(key);
            }
            SendFake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, 0, 0, cookies, false);
            break;
        }
        default:
            return 0;
    }
    return CheckAll(cookies) ? 1 : 0;
}

int InputInjector::MovePointer(int32_t x, int32_t y) {
    InputEvent e;
    e.kind = uint8_t(InputKind::MouseMove);
    e.x = x;
    e.y = y;
    return Inject(e);
}

void InputInjector::ReleaseAll() {
    std::set<HeldKey> keys;
    std::set<uint8_t> buttons;
    {
        std::lock_guard<std::mutex> l(mutex_);
        keys.swap(heldKeys_);
        buttons.swap(heldButtons_);
        wheelRemainder_ = 0;
    }
    if (keys.empty() && buttons.empty()) return;
    if (usable_) {
        std::vector<uint32_t> cookies;
        for (const auto& k : keys)
            if (uint8_t keycode = KeycodeFor(k)) SendFake(XCB_KEY_RELEASE, keycode, 0, 0, cookies, false);
        for (uint8_t b : buttons) SendFake(XCB_BUTTON_RELEASE, XButton(b), 0, 0, cookies, false);
        CheckAll(cookies);
    }
    std::ostringstream s;
    s << "Released " << keys.size() << " held key(s) and " << buttons.size() << " button(s).";
    Log(Info, kTag, s.str());
}

size_t InputInjector::HeldKeyCount() {
    std::lock_guard<std::mutex> l(mutex_);
    return heldKeys_.size();
}

size_t InputInjector::HeldButtonCount() {
    std::lock_guard<std::mutex> l(mutex_);
    return heldButtons_.size();
}

}  // namespace brelin
