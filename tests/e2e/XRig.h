#pragma once

// The X side of the end-to-end tests: the test's own windows on a display (a picture, a window
// that records what it is sent), fake input (XTest) as a user's hands, finding the programs'
// windows by title, and comparing what a session window shows with the host's screen.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QImage>
#include <QPoint>
#include <QRect>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "E2eRig.h"
#include "xshot/XShot.h"

namespace orlith::e2e {

using std::chrono::milliseconds;

// The test's own connection to a display.
class XClient {
public:
    explicit XClient(const std::string& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool ok() const { return conn_ != nullptr; }
    xcb_connection_t* conn() const { return conn_; }
    xcb_screen_t* screen() const { return screen_; }
    const std::string& display() const { return display_; }
    // A round trip: everything sent before has been handled by the server.
    void Sync();

    // The keyboard map's first keysym of a keycode, and a keycode for a keysym (0 when none).
    uint32_t KeysymFor(uint8_t keycode);
    uint8_t KeycodeFor(uint32_t keysym);

private:
    void LoadKeymap();

    std::string display_;
    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    uint8_t minKeycode_ = 0;
    int keysymsPerKeycode_ = 0;
    std::vector<uint32_t> keysyms_;
};

// An override-redirect window showing a picture as its background, so the server repaints it by
// itself whenever it is uncovered.
class PictureWindow {
public:
    PictureWindow(XClient& x, const QImage& picture, int left = 0, int top = 0);
    ~PictureWindow();
    // A new picture of the same size.
    void Show(const QImage& picture);
    void Raise();

private:
    void PutPicture(const QImage& picture);

    XClient& x_;
    xcb_window_t window_ = 0;
    xcb_pixmap_t pixmap_ = 0;
    xcb_gcontext_t gc_ = 0;
    int width_ = 0, height_ = 0;
};

// A plain window that records the button and key presses it receives (on a connection and a
// thread of its own).
class EventWindow {
public:
    EventWindow(const std::string& display, const QRect& rect, uint32_t rgb);
    ~EventWindow();
    bool ok() const { return window_ != 0; }
    const QRect& rect() const { return rect_; }
    void Raise();
    void Focus();

    // A press of the button, and where in the window it landed.
    bool WaitForButton(uint8_t button, milliseconds bound, QPoint* where);
    // The text typed into the window so far reaches `text` (letters, digits, space).
    bool WaitForText(const std::string& text, milliseconds bound, std::string* typed);

private:
    void Run();
    std::string TypedLocked();

    XClient x_;
    QRect rect_;
    xcb_window_t window_ = 0;
    int wakeFd_ = -1;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<uint8_t, QPoint>> buttons_;
    std::vector<uint8_t> keys_;
};

// XTest input on a display, as a user's mouse and keyboard.
class FakeInput {
public:
    explicit FakeInput(XClient& x) : x_(x) {}
    void Move(int x, int y);
    void Button(uint8_t button, bool press);
    void Click(int x, int y, uint8_t button = 1);
    void Key(uint32_t keysym, bool press);
    // Presses the modifiers, taps the key, releases the modifiers.
    void Tap(uint32_t keysym, const std::vector<uint32_t>& modifiers = {});
    // Lower-case letters, digits and spaces.
    void Type(const std::string& text);
    void Focus(xcb_window_t window);
    QPoint Pointer();

private:
    XClient& x_;
};

// Keysyms used by the tests.
constexpr uint32_t kControlL = 0xffe3;

// A synthetic desktop picture: text lines, a gradient, a palette area, noise and solid blocks.
QImage TestPicture(int width, int height, int seed);

// The topmost viewable window with exactly this title (other than `except`).
std::optional<brelin::xshot::WindowInfo> FindExact(const std::string& display, const std::string& title,
                                                   xcb_window_t except = 0);
std::optional<brelin::xshot::WindowInfo> WaitForWindow(const std::string& display, const std::string& title,
                                                       milliseconds bound, xcb_window_t except = 0);
// No viewable window whose title starts with the prefix.
bool WaitUntilNoWindow(const std::string& display, const std::string& titlePrefix, milliseconds bound);

// The session window's title once it shows a session, and its title before.
extern const char* const kSessionWindowTitle;
extern const char* const kMainWindowTitle;

// Waits until the viewer's session window shows the host's screen pixel for pixel, leaving out
// the box around the host's pointer (the viewer may draw the pointer over the picture). On failure
// `detail` says how far apart they were and both pictures are saved under the build folder.
bool WaitUntilSessionShowsScreen(const std::string& viewerDisplay, const std::string& hostDisplay, milliseconds bound,
                                 std::string& detail, const std::string& name);

// Every e2e test program registers this: the test process gets a /tmp of its own before the
// first test starts (see PrivateTmp).
class PrivateTmpEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
};

}  // namespace orlith::e2e
