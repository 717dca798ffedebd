#pragma once

// A test's own client of its private Xvfb: windows it draws into, cursors, and its event loop
// waited on with a bound (poll on the connection's descriptor, never a sleep).

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace orlith::test {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using XEvent = std::unique_ptr<xcb_generic_event_t, FreeDeleter>;

class TestDisplay {
public:
    explicit TestDisplay(const std::string& display) {
        conn_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(conn_)) return;
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        gc_ = xcb_generate_id(conn_);
        xcb_create_gc(conn_, gc_, screen_->root, 0, nullptr);
    }
    ~TestDisplay() { xcb_disconnect(conn_); }
    TestDisplay(const TestDisplay&) = delete;
    TestDisplay& operator=(const TestDisplay&) = delete;

    bool ok() const { return screen_ != nullptr && !xcb_connection_has_error(conn_); }
    xcb_connection_t* conn() const { return conn_; }
    xcb_window_t root() const { return screen_->root; }
    uint16_t width() const { return screen_->width_in_pixels; }
    uint16_t height() const { return screen_->height_in_pixels; }

    // An override-redirect window (there is no window manager), mapped and on top when this returns.
    xcb_window_t CreateWindow(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t backgroundRgb,
                              uint32_t eventMask = 0, xcb_cursor_t cursor = XCB_NONE) {
        xcb_window_t win = xcb_generate_id(conn_);
        uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
        uint32_t values[4] = {backgroundRgb, 1, eventMask | XCB_EVENT_MASK_STRUCTURE_NOTIFY, cursor};
        if (cursor != XCB_NONE) mask |= XCB_CW_CURSOR;
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, win, screen_->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen_->root_visual, mask, values);
        xcb_map_window(conn_, win);
        xcb_flush(conn_);
        WaitFor(
            [&](xcb_generic_event_t* e) {
                return (e->response_type & 0x7f) == XCB_MAP_NOTIFY &&
                       reinterpret_cast<xcb_map_notify_event_t*>(e)->window == win;
            },
            std::chrono::seconds(10));
        Sync();
        return win;
    }

    void Fill(xcb_drawable_t d, int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t rgb) {
        xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, &rgb);
        xcb_rectangle_t r{x, y, w, h};
        xcb_poly_fill_rectangle(conn_, d, gc_, 1, &r);
        Sync();
    }

    // A round trip: everything sent before has been processed by the server.
    void Sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

    // The next event matching the predicate (others are dropped), or null after the bound.
    XEvent WaitFor(const std::function<bool(xcb_generic_event_t*)>& match, std::chrono::milliseconds bound) {
        auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
                XEvent owned(e);
                if (match(e)) return owned;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || xcb_connection_has_error(conn_)) return nullptr;
            pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
            poll(&p, 1, int(left.count()) + 1);
        }
    }

    XEvent WaitForType(uint8_t type, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        return WaitFor([type](xcb_generic_event_t* e) { return (e->response_type & 0x7f) == type; }, bound);
    }

private:
    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_gcontext_t gc_ = 0;
};

}  // namespace orlith::test
