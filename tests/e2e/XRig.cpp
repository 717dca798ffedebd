/*
 * Drives and watches X displays from outside the programs under test: it shows pictures, records
 * clicks and keys, fakes input through XTEST and compares what two screens show. XClient owns one
 * xcb connection and its keyboard map; the windows and the fake input send their requests through
 * it and end them with Sync(), so another connection sees the effect once a call returns.
 * EventWindow also runs a thread that collects events under a mutex, and its waiting methods sleep
 * on a condition variable until that thread reports something. The free functions at the end poll
 * window lists and screenshots until a state is reached or the time is up.
 */
#include "XRig.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xtest.h>

#include <QColor>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include "support/TestSupport.h"

namespace orlith::e2e {

// The escapes are the UTF-8 bytes of the dash, as FindExact() compares titles byte for byte. The
// space after \x94 matters: a hex escape takes in as many hex digits as follow, and the C of
// "Connected" is one.
const char* const kSessionWindowTitle = "Orlith Remote Session \xe2\x80\x94 Connected";
// Also a prefix of the session title. FindExact() tells the two apart, but WaitUntilNoWindow()
// with this string would wait for both kinds of window to go.
const char* const kMainWindowTitle = "Orlith";

// ---------------------------------------------------------------------------------------------

XClient::XClient(const std::string& display) : display_(display) {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(display.c_str(), &screenNumber);
    if (!c || xcb_connection_has_error(c)) {
        // xcb_connect() hands back an object even when connecting failed, and that object still
        // has to be released. conn_ is not assigned on this path.
        if (c) xcb_disconnect(c);
        return;
    }
    // The display string may name a screen, as in ":5.1", and xcb reports its number; the roots
    // are stepped through to that one. screen_ points into the connection's setup data, so it is
    // valid only while the connection is open.
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    conn_ = c;
    screen_ = it.data;
}

XClient::~XClient() {
    if (conn_) xcb_disconnect(conn_);
}

// A request with a reply forces a round trip: the server handles one client's requests in order,
// so when the reply is here, everything sent before it has been carried out. The reply's content
// is unused. Needs an open connection.
void XClient::Sync() {
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

void XClient::LoadKeymap() {
    // A failed read leaves keysyms_ empty, so the next lookup tries again.
    if (!keysyms_.empty() || !conn_) return;
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    minKeycode_ = setup->min_keycode;
    const uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto* reply =
        xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, count), nullptr);
    if (!reply) return;
    keysymsPerKeycode_ = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    std::free(reply);
}

// The map is a flat table with keysymsPerKeycode_ entries to a keycode, and the first entry is the
// symbol without modifiers. With a lowest keycode of 8 and 7 entries each, keycode 38 is found at
// (38 - 8) * 7 = 210. Returns 0 for a keycode outside the table or when there is no map.
uint32_t XClient::KeysymFor(uint8_t keycode) {
    LoadKeymap();
    if (keysymsPerKeycode_ == 0 || keycode < minKeycode_) return 0;
    const size_t at = size_t{static_cast<uint8_t>(keycode - minKeycode_)} * static_cast<size_t>(keysymsPerKeycode_);
    return at < keysyms_.size() ? keysyms_[at] : 0;
}

// The reverse lookup steps through the first entries alone, so a symbol that needs Shift, such as
// 'A' on a usual layout, gives 0. With 7 entries per keycode and a lowest keycode of 8, a match at
// 210 gives 8 + 210 / 7 = 38.
uint8_t XClient::KeycodeFor(uint32_t keysym) {
    LoadKeymap();
    for (size_t i = 0; keysymsPerKeycode_ > 0 && i < keysyms_.size(); i += static_cast<size_t>(keysymsPerKeycode_)) {
        if (keysyms_[i] == keysym)
            return static_cast<uint8_t>(minKeycode_ + i / static_cast<size_t>(keysymsPerKeycode_));
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------

PictureWindow::PictureWindow(XClient& x, const QImage& picture, int left, int top)
    : x_(x), width_(picture.width()), height_(picture.height()) {
    xcb_connection_t* c = x_.conn();
    pixmap_ = xcb_generate_id(c);
    xcb_create_pixmap(c, x_.screen()->root_depth, pixmap_, x_.screen()->root, static_cast<uint16_t>(width_),
                      static_cast<uint16_t>(height_));
    gc_ = xcb_generate_id(c);
    xcb_create_gc(c, gc_, pixmap_, 0, nullptr);
    PutPicture(picture);
    window_ = xcb_generate_id(c);
    // The values must stand in the order of their mask bits, lowest first: background pixmap, then
    // override-redirect. The latter keeps a window manager from moving or framing the window, so
    // left and top hold exactly.
    const uint32_t values[] = {pixmap_, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, x_.screen()->root, static_cast<int16_t>(left),
                      static_cast<int16_t>(top), static_cast<uint16_t>(width_), static_cast<uint16_t>(height_), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, x_.screen()->root_visual,
                      XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window_);
    x_.Sync();
}

PictureWindow::~PictureWindow() {
    xcb_connection_t* c = x_.conn();
    xcb_destroy_window(c, window_);
    xcb_free_pixmap(c, pixmap_);
    xcb_free_gc(c, gc_);
    x_.Sync();
}

// Copies the picture into the pixmap in bands of rows, because one X request has a size limit. The
// pixmap keeps the size of the first picture: a larger one is cut off, a smaller one leaves old
// pixels around it.
void PictureWindow::PutPicture(const QImage& picture) {
    const QImage img = picture.convertToFormat(QImage::Format_RGB32);
    xcb_connection_t* c = x_.conn();
    // The limit is counted in units of 4 bytes; 512 bytes are kept back for the request's header.
    // With a limit of 65535 units, 261628 bytes remain, so a picture 1024 wide (4096 bytes a row)
    // goes in bands of 63 rows, and 640 rows take 11 requests.
    const uint64_t maxBytes = uint64_t{xcb_get_maximum_request_length(c)} * 4 - 512;
    const uint32_t rowBytes = static_cast<uint32_t>(img.width()) * 4;
    const int rowsPer = std::max<int>(1, static_cast<int>(maxBytes / rowBytes));
    for (int row = 0; row < img.height(); row += rowsPer) {
        const int rows = std::min(rowsPer, img.height() - row);
        std::vector<uint8_t> data(size_t{rowBytes} * static_cast<size_t>(rows));
        for (int r = 0; r < rows; ++r)
            std::memcpy(&data[size_t{rowBytes} * static_cast<size_t>(r)], img.constScanLine(row + r), rowBytes);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, gc_, static_cast<uint16_t>(img.width()),
                      static_cast<uint16_t>(rows), 0, static_cast<int16_t>(row), 0, x_.screen()->root_depth,
                      static_cast<uint32_t>(data.size()), data.data());
    }
}

void PictureWindow::Show(const QImage& picture) {
    PutPicture(picture);
    // Changing the pixmap does not by itself repaint the window. Clearing does, from the
    // background; a width and height of 0 reach to the window's far edges.
    xcb_clear_area(x_.conn(), 0, window_, 0, 0, 0, 0);
    x_.Sync();
}

void PictureWindow::Raise() {
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(x_.conn(), window_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    x_.Sync();
}

// ---------------------------------------------------------------------------------------------

EventWindow::EventWindow(const std::string& display, const QRect& rect, uint32_t rgb) : x_(display), rect_(rect) {
    if (!x_.ok()) return;
    x_.KeysymFor(0);  // the keyboard map, read before the event thread shares the connection
    xcb_connection_t* c = x_.conn();
    window_ = xcb_generate_id(c);
    // Again in the order of the mask bits: background colour, override-redirect, event mask.
    // Releases are not selected, so a click is recorded once.
    const uint32_t values[] = {rgb, 1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_KEY_PRESS};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, x_.screen()->root, static_cast<int16_t>(rect.x()),
                      static_cast<int16_t>(rect.y()), static_cast<uint16_t>(rect.width()),
                      static_cast<uint16_t>(rect.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, x_.screen()->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c, window_);
    x_.Sync();
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
}

// The order matters: the thread is woken and joined before its descriptor is closed and the window
// destroyed, since Run() uses both the descriptor and the connection to the end.
EventWindow::~EventWindow() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (window_) {
        xcb_destroy_window(x_.conn(), window_);
        x_.Sync();
    }
}

void EventWindow::Run() {
    xcb_connection_t* c = x_.conn();
    for (;;) {
        // The queue is emptied before poll(), because xcb may already have read events from the
        // socket, and poll() would not report those.
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            // The top bit marks events sent by another client with SendEvent; without the mask
            // they would match neither type.
            const uint8_t type = e->response_type & 0x7f;
            std::lock_guard<std::mutex> l(m_);
            if (type == XCB_BUTTON_PRESS) {
                auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
                buttons_.emplace_back(b->detail, QPoint(b->event_x, b->event_y));
            } else if (type == XCB_KEY_PRESS) {
                keys_.push_back(reinterpret_cast<xcb_key_press_event_t*>(e)->detail);
            }
            cv_.notify_all();
            std::free(e);
        }
        // On a broken connection poll() would return at once each time, and the loop would spin.
        if (xcb_connection_has_error(c)) return;
        pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        // The eventfd is never read, so it stays readable: a stop written while events are being
        // handled is still seen at the next poll().
        if (fds[1].revents) return;
    }
}

void EventWindow::Raise() {
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(x_.conn(), window_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    x_.Sync();
}

// An override-redirect window is not given the focus by a window manager, so keys reach it after
// this call or while the pointer leads them there.
void EventWindow::Focus() {
    xcb_set_input_focus(x_.conn(), XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    x_.Sync();
}

// Presses are kept, not consumed: one that came before the call satisfies it at once, and where
// gets the oldest match. The position is relative to the window, so a click at (311, 227) on a
// window placed at (200, 150) gives (111, 77). A bound of 0 checks what has arrived so far.
bool EventWindow::WaitForButton(uint8_t button, milliseconds bound, QPoint* where) {
    std::unique_lock<std::mutex> l(m_);
    auto found = [&] {
        for (const auto& [b, p] : buttons_) {
            if (b == button) {
                if (where) *where = p;
                return true;
            }
        }
        return false;
    };
    return cv_.wait_for(l, bound, found);
}

// The caller must hold m_, as Run() appends to keys_. Keysyms of Latin letters and digits equal
// their character codes; other keys are written as numbers, so Return becomes "<65293>" and a
// stray modifier shows up in the text. Shift has no influence on the result.
std::string EventWindow::TypedLocked() {
    std::string text;
    for (uint8_t k : keys_) {
        const uint32_t sym = x_.KeysymFor(k);
        if ((sym >= 'a' && sym <= 'z') || (sym >= '0' && sym <= '9') || sym == ' ')
            text.push_back(static_cast<char>(sym));
        else
            text += "<" + std::to_string(sym) + ">";
    }
    return text;
}

bool EventWindow::WaitForText(const std::string& text, milliseconds bound, std::string* typed) {
    std::unique_lock<std::mutex> l(m_);
    const bool ok = cv_.wait_for(l, bound, [&] { return TypedLocked().find(text) != std::string::npos; });
    // Filled on failure too, with all that was typed since the window opened, for the test's
    // message.
    if (typed) *typed = TypedLocked();
    return ok;
}

// ---------------------------------------------------------------------------------------------

void FakeInput::Move(int x, int y) {
    // The detail 0 asks for an absolute position, in coordinates of the root window.
    xcb_test_fake_input(x_.conn(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x_.screen()->root, static_cast<int16_t>(x),
                        static_cast<int16_t>(y), 0);
    x_.Sync();
}

void FakeInput::Button(uint8_t button, bool press) {
    xcb_test_fake_input(x_.conn(), press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0,
                        0, 0);
    x_.Sync();
}

// A faked button event acts where the pointer is, so the move has to come first.
void FakeInput::Click(int x, int y, uint8_t button) {
    Move(x, y);
    Button(button, true);
    Button(button, false);
}

void FakeInput::Key(uint32_t keysym, bool press) {
    const uint8_t code = x_.KeycodeFor(keysym);
    // A keysym that has no key of its own in the map is dropped silently, press and release alike.
    if (code == 0) return;
    xcb_test_fake_input(x_.conn(), press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    x_.Sync();
}

// Modifiers go down in the given order and come up in reverse, so they are all held while the key
// itself is pressed and released.
void FakeInput::Tap(uint32_t keysym, const std::vector<uint32_t>& modifiers) {
    for (uint32_t m : modifiers) Key(m, true);
    Key(keysym, true);
    Key(keysym, false);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) Key(*it, false);
}

void FakeInput::Type(const std::string& text) {
    // The cast keeps a byte above 127 from being sign-extended: 0xE9 must become keysym 233, not
    // 0xFFFFFFE9.
    for (char ch : text) Tap(static_cast<unsigned char>(ch));
}

void FakeInput::Focus(xcb_window_t window) {
    xcb_set_input_focus(x_.conn(), XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    x_.Sync();
}

QPoint FakeInput::Pointer() {
    auto* r = xcb_query_pointer_reply(x_.conn(), xcb_query_pointer(x_.conn(), x_.screen()->root), nullptr);
    QPoint p = r ? QPoint(r->root_x, r->root_y) : QPoint();
    std::free(r);
    return p;
}

// ---------------------------------------------------------------------------------------------

namespace {
// Text drawing needs a GUI application; the tests have no window system of their own in Qt.
void EnsureGuiApplication() {
    // Created once and never deleted, so it lasts until the process ends; an application that
    // already exists is left in place. The platform is set first because the constructor reads it,
    // and argc and argv are static because Qt goes on referring to them.
    static QGuiApplication* app = [] {
        if (QCoreApplication::instance()) return static_cast<QGuiApplication*>(nullptr);
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "orlith-e2e";
        static char* argv[] = {name, nullptr};
        return new QGuiApplication(argc, argv);
    }();
    (void)app;
}
}  // namespace

// The same size and seed give the same picture wherever the same font is used, and another seed
// changes the colours, the text, the palette cells and the noise. At 1024 x 640 the band takes the
// top 106 rows and 18 lines of text follow, with baselines from 130 to 470.
QImage TestPicture(int width, int height, int seed) {
    EnsureGuiApplication();
    QImage img(width, height, QImage::Format_RGB32);
    std::mt19937 rng(static_cast<uint32_t>(seed) * 2654435761u + 1);
    const QColor ground = QColor::fromHsv((seed * 47) % 360, 40, 235);
    img.fill(ground);
    QPainter p(&img);
    // A gradient band across the top.
    QLinearGradient g(0, 0, width, 0);
    g.setColorAt(0, QColor::fromHsv((seed * 83) % 360, 200, 220));
    g.setColorAt(1, QColor::fromHsv((seed * 83 + 140) % 360, 160, 120));
    p.fillRect(QRect(0, 0, width, height / 6), g);
    // Lines of text, as a document or a terminal shows them.
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(14);
    p.setFont(font);
    p.setPen(QColor(20, 24, 32));
    for (int y = height / 6 + 24, line = 0; y < height * 3 / 4; y += 20, ++line) {
        p.drawText(
            QPoint(24, y),
            QStringLiteral("Line %1 of picture %2: the quick brown fox jumps over the lazy dog").arg(line).arg(seed));
    }
    // The painter must let go of the image before the loops below write its rows directly.
    p.end();
    // A palette area and a noise area, the two kinds of cells the codec treats apart.
    const int bx = width * 2 / 3, by = height / 5, bw = width / 4, bh = height / 4;
    const QRgb palette[4] = {0xFF202020, 0xFFE0E0E0, QColor::fromHsv((seed * 31) % 360, 255, 255).rgb(), 0xFF3050A0};
    for (int y = by; y < std::min(height, by + bh); ++y) {
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        // Cells are 6 x 5 pixels, and the seed shifts which colour each gets. At x = 682, y = 128
        // with seed 1: 113 ^ 25 ^ 1 = 105, and 105 & 3 = 1 picks the second colour.
        for (int x = bx; x < std::min(width, bx + bw); ++x) row[x] = palette[((x / 6) ^ (y / 5) ^ seed) & 3];
    }
    for (int y = height * 3 / 4; y < height - 8; ++y) {
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = width / 2; x < width - 8; ++x) row[x] = 0xFF000000u | (rng() & 0xFFFFFFu);
    }
    return img;
}

// ---------------------------------------------------------------------------------------------

std::optional<brelin::xshot::WindowInfo> FindExact(const std::string& display, const std::string& title,
                                                   xcb_window_t except) {
    brelin::xshot::XConnection x(display);
    auto windows = brelin::xshot::TopLevelWindows(x);
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        if (it->viewable && it->title == title && it->id != except) return *it;
    }
    return std::nullopt;
}

std::optional<brelin::xshot::WindowInfo> WaitForWindow(const std::string& display, const std::string& title,
                                                       milliseconds bound, xcb_window_t except) {
    std::optional<brelin::xshot::WindowInfo> found;
    // The lambda stores each poll's result in found, so after a timeout it is empty.
    PollUntil([&] { return (found = FindExact(display, title, except)).has_value(); }, bound);
    return found;
}

// True as soon as no visible title starts with the prefix, which also holds before the window has
// first appeared; wait for it to appear before calling this.
bool WaitUntilNoWindow(const std::string& display, const std::string& titlePrefix, milliseconds bound) {
    return PollUntil(
        [&] {
            brelin::xshot::XConnection x(display);
            for (const auto& w : brelin::xshot::TopLevelWindows(x))
                if (w.viewable && w.title.rfind(titlePrefix, 0) == 0) return false;
            return true;
        },
        bound);
}

// Both screens are grabbed anew at each poll, so a frame still on its way just means another try.
// The host's screen has to come to rest for the two pictures to agree.
bool WaitUntilSessionShowsScreen(const std::string& viewerDisplay, const std::string& hostDisplay, milliseconds bound,
                                 std::string& detail, const std::string& name) {
    brelin::xshot::XConnection viewer(viewerDisplay), host(hostDisplay);
    XClient hostClient(hostDisplay);
    FakeInput hostPointer(hostClient);
    QImage shown, screen;
    const bool ok = PollUntil(
        [&] {
            auto w = FindExact(viewerDisplay, kSessionWindowTitle);
            if (!w) {
                detail = "no session window on " + viewerDisplay;
                return false;
            }
            screen = brelin::xshot::GrabScreen(host);
            shown = brelin::xshot::GrabWindow(viewer, w->id);
            // Sizes must be equal, so a scaled session window does not pass.
            if (screen.isNull() || shown.isNull() || screen.size() != shown.size()) {
                detail = "the session window is " + std::to_string(shown.width()) + "x" +
                         std::to_string(shown.height()) + " (placed " + std::to_string(w->width) + "x" +
                         std::to_string(w->height) + " at " + std::to_string(w->x) + "," + std::to_string(w->y) +
                         " on a " + std::to_string(viewer.width()) + "x" + std::to_string(viewer.height()) +
                         " screen), the host's screen " + std::to_string(screen.width()) + "x" +
                         std::to_string(screen.height());
                return false;
            }
            // The viewer may draw the host's pointer over the picture.
            const QPoint p = hostPointer.Pointer();
            // The box is centred on the host's pointer: at (500, 300) it covers 460 to 539 across
            // and 260 to 339 down.
            const auto c = brelin::xshot::Compare(screen, shown, 0, QRect(p.x() - 40, p.y() - 40, 80, 80));
            detail = "share of equal pixels " + std::to_string(c.sameShare) + ", largest difference " +
                     std::to_string(c.maxDifference) + ", differing box " + std::to_string(c.differingBounds.x()) +
                     "," + std::to_string(c.differingBounds.y()) + " " + std::to_string(c.differingBounds.width()) +
                     "x" + std::to_string(c.differingBounds.height());
            return c.differingBounds.isNull();
        },
        bound, milliseconds(150));
    // The images are declared outside the lambda so that the last pair grabbed can be saved here.
    // If the window was gone at the final poll, they come from an earlier one. A later failure
    // with the same name overwrites the files.
    if (!ok) {
        const std::string dir = test::BuildDir() + "/e2e-pictures";
        QDir().mkpath(QString::fromStdString(dir));
        if (!screen.isNull()) screen.save(QString::fromStdString(dir + "/" + name + "-host.png"));
        if (!shown.isNull()) shown.save(QString::fromStdString(dir + "/" + name + "-viewer.png"));
        detail += " (pictures in " + dir + ")";
    }
    return ok;
}

void PrivateTmpEnvironment::SetUp() {
    std::string error;
    // A fatal failure in a global environment's SetUp makes GoogleTest skip the tests, so none
    // runs without the private directory.
    ASSERT_TRUE(PrivateTmp(error)) << error;
}

}  // namespace orlith::e2e
