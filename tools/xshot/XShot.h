#pragma once

// Looking at X displays from outside the program under test: finding a top-level window by its
// title, reading back what a window or the whole screen shows, and comparing two pictures. Used by
// orlith-screenshot (the demo and the end-to-end bench) and by the end-to-end tests.

#include <xcb/xcb.h>

#include <QImage>
#include <QString>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brelin::xshot {

// One connection to one display; closed on destruction.
class XConnection {
public:
    explicit XConnection(const std::string& display);
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    bool ok() const { return conn_ != nullptr; }
    xcb_connection_t* get() const { return conn_; }
    xcb_window_t root() const { return root_; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    int width_ = 0;
    int height_ = 0;
};

struct WindowInfo {
    xcb_window_t id = 0;
    std::string title;  // _NET_WM_NAME, else WM_NAME
    int x = 0, y = 0;   // position on the screen
    int width = 0, height = 0;
    bool viewable = false;
};

// The top-level windows (children of the root, and their children once, for a window manager's
// frames), in stacking order from bottom to top.
std::vector<WindowInfo> TopLevelWindows(XConnection& x);

// The topmost viewable window whose title starts with the prefix.
std::optional<WindowInfo> FindWindow(XConnection& x, const std::string& titlePrefix);

// What the window shows now (24-bit visual), opaque RGB32; null on failure.
QImage GrabWindow(XConnection& x, xcb_window_t window);
// What the whole screen shows now.
QImage GrabScreen(XConnection& x);

struct Comparison {
    double sameShare = 0;   // pixels whose channels all lie within the tolerance
    int maxDifference = 0;  // largest channel difference seen
    QRect differingBounds;  // bounding box of the pixels outside the tolerance
};

// Compares b with a, pixel by pixel, after scaling b to a's size when they differ (smoothly, so a
// scaled picture is compared with a tolerance). Pixels inside `ignore` (in a's coordinates) count
// as equal.
Comparison Compare(const QImage& a, const QImage& b, int tolerance, const QRect& ignore = QRect());

// The pictures side by side on a dark ground, each with its caption above it, the tallest one
// setting the height.
QImage SideBySide(const std::vector<std::pair<QString, QImage>>& pictures);

}  // namespace brelin::xshot
