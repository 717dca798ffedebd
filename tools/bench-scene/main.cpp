// orlith-bench-scene: the test scene of the glass-to-glass bench. It covers an X screen with one
// window and draws, at its top-left corner, the 36-bar barcode holding the low 32 bits of the
// steady clock in milliseconds, redrawn every millisecond. A viewer on the same machine reads the
// barcode back after each present (BRELIN_BARCODE=1) and compares it with the same clock.
//
// Optional motion elsewhere on the screen, one region per kind of load a user puts on a remote
// desktop: a moving picture (video-like content, every pixel changes every frame), a scrolling
// text region (moved rows plus one new line), and typed text (one glyph at a time). With --static
// the clock is drawn once and never again, for a screen on which nothing changes.
//
//   orlith-bench-scene [--display :N] [--size WxH] [--picture] [--scroll] [--typing] [--static]
//                      [--fps N] [--seconds S]
//
// The window sits at the screen's top-left corner and covers the screen, or W x H pixels of it
// (the motion regions scale with it). It runs until killed (SIGTERM/SIGINT) or for S seconds.

#include <poll.h>
#include <xcb/xcb.h>

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "diagnostics/Barcode.h"

namespace {

// Parses the options, opens an xcb connection and a window, then runs one loop until a stop flag,
// the time limit or a lost connection ends it. Each pass drains X events, repaints the static
// scene when needed, advances the motion regions that are due, draws the barcode if the clock
// value changed, then flushes and sleeps. Qt only renders text into QImages; Painter sends the
// pixels to the X server. The order within a pass matters: the full scene covers the barcode's
// corner, so the barcode must come after it.
volatile std::sig_atomic_t g_stop = 0;
// Only sets a flag, which is about all a signal handler may portably do. The loop in main tests it
// and does the cleanup outside the handler.
void OnSignal(int) {
    g_stop = 1;
}

// The still flag freezes the barcode alone, so it can be combined with the motion flags, which
// keep running.
struct Options {
    std::string display;
    bool picture = false;
    bool scroll = false;
    bool typing = false;
    bool still = false;         // --static
    int width = 0, height = 0;  // 0: the screen's
    unsigned fps = 60;
    double seconds = 0;  // 0: until killed
};

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the value after the current option and moves i past it, so the outer loop does not
        // read the value as an option. Returns null, with the message already printed, when the
        // arguments run out.
        auto next = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "orlith-bench-scene: %s needs a value\n", what);
                return nullptr;
            }
            return argv[++i];
        };
        if (a == "--display") {
            const char* v = next("--display");
            if (!v) return false;
            o.display = v;
        } else if (a == "--picture") {
            o.picture = true;
        } else if (a == "--scroll") {
            o.scroll = true;
        } else if (a == "--typing") {
            o.typing = true;
        } else if (a == "--static") {
            o.still = true;
        } else if (a == "--size") {
            const char* v = next("--size");
            if (!v) return false;
            char* end = nullptr;
            long w = std::strtol(v, &end, 10);
            // For 800x600 the first strtol stops at the x and the second reads 600 and stops at
            // the end of the string. Without an x the height becomes 0 and fails the range test
            // below, and text left after the height is refused through *end.
            long h = end && *end == 'x' ? std::strtol(end + 1, &end, 10) : 0;
            if (w < 320 || h < 200 || w > 8192 || h > 8192 || (end && *end)) {
                std::fprintf(stderr, "orlith-bench-scene: --size wants WxH, at least 320x200\n");
                return false;
            }
            o.width = static_cast<int>(w);
            o.height = static_cast<int>(h);
        } else if (a == "--fps") {
            const char* v = next("--fps");
            if (!v) return false;
            long f = std::strtol(v, nullptr, 10);
            // Text that is not a number parses as 0 and is refused here too. The lower bound also
            // keeps the division by fps in main from dividing by zero.
            if (f < 1 || f > 240) {
                std::fprintf(stderr, "orlith-bench-scene: --fps must be 1..240\n");
                return false;
            }
            o.fps = static_cast<unsigned>(f);
        } else if (a == "--seconds") {
            const char* v = next("--seconds");
            if (!v) return false;
            o.seconds = std::strtod(v, nullptr);
            // Written as a negation so that NaN, which strtod accepts and which fails every
            // comparison, is refused along with negative values.
            if (!(o.seconds >= 0)) return false;
        } else if (a == "-h" || a == "--help") {
            std::printf(
                "usage: orlith-bench-scene [--display :N] [--size WxH] [--picture] [--scroll] [--typing] [--static]\n"
                "                          [--fps N] [--seconds S]\n");
            std::exit(0);
        } else {
            std::fprintf(stderr, "orlith-bench-scene: unknown option %s\n", a.c_str());
            return false;
        }
    }
    return true;
}

// Draws BGRA images (top-down, 4 bytes a pixel) into the window, cut into requests that fit the
// server's maximum request length.
class Painter {
public:
    // The connection and window are borrowed: they must outlive the painter, which destroys
    // neither. The graphics context is created with default values and serves both Put and Copy.
    Painter(xcb_connection_t* conn, xcb_window_t window, uint8_t depth) : conn_(conn), window_(window), depth_(depth) {
        gc_ = xcb_generate_id(conn_);
        xcb_create_gc(conn_, gc_, window_, 0, nullptr);
        // In 4-byte units; the header and a margin stay free.
        uint64_t maxBytes = static_cast<uint64_t>(xcb_get_maximum_request_length(conn_)) * 4;
        // A limit of 65535 units is 262140 bytes, which leaves 261628 for pixels. A row 1920
        // pixels wide takes 7680 bytes, so Put sends 34 rows in a request.
        maxPayload_ = maxBytes > 1024 ? maxBytes - 512 : 4096;
    }

    void Put(const uint8_t* bgra, uint32_t stride, int x, int y, uint32_t w, uint32_t h) {
        if (w == 0 || h == 0) return;
        uint32_t rowBytes = w * 4;
        // At least one row goes into each request, since a step of 0 would keep the loop below
        // from ending.
        uint32_t rowsPerRequest = std::max<uint32_t>(1, static_cast<uint32_t>(maxPayload_ / rowBytes));
        for (uint32_t row = 0; row < h; row += rowsPerRequest) {
            uint32_t rows = std::min(rowsPerRequest, h - row);
            const uint8_t* src = bgra + static_cast<size_t>(row) * stride;
            const uint8_t* data = src;
            // X takes the rows of a request without gaps here, so rows with a wider stride are
            // first packed into scratch_. Tightly packed images are sent straight from the
            // caller's memory.
            if (stride != rowBytes) {
                scratch_.resize(static_cast<size_t>(rowBytes) * rows);
                for (uint32_t r = 0; r < rows; ++r)
                    std::memcpy(scratch_.data() + static_cast<size_t>(r) * rowBytes,
                                src + static_cast<size_t>(r) * stride, rowBytes);
                data = scratch_.data();
            }
            xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, static_cast<uint16_t>(w),
                          static_cast<uint16_t>(rows), static_cast<int16_t>(x), static_cast<int16_t>(y + row), 0,
                          depth_, rowBytes * rows, data);
        }
    }

    void Put(const QImage& image, int x, int y) {
        // constBits reads the pixels without making QImage detach and copy them. The image must
        // have 4 bytes a pixel, as the Format_RGB32 images in this program do.
        Put(image.constBits(), static_cast<uint32_t>(image.bytesPerLine()), x, y, static_cast<uint32_t>(image.width()),
            static_cast<uint32_t>(image.height()));
    }

    // Moves pixels within the window on the server, so no image data is sent. Source and
    // destination may overlap, which the scrolling region relies on.
    void Copy(int sx, int sy, int dx, int dy, uint16_t w, uint16_t h) {
        xcb_copy_area(conn_, window_, window_, gc_, static_cast<int16_t>(sx), static_cast<int16_t>(sy),
                      static_cast<int16_t>(dx), static_cast<int16_t>(dy), w, h);
    }

private:
    xcb_connection_t* conn_;
    xcb_window_t window_;
    uint8_t depth_;
    xcb_gcontext_t gc_ = 0;
    uint64_t maxPayload_ = 0;
    std::vector<uint8_t> scratch_;
};

QFont SceneFont(int pixelSize) {
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    // The hint asks Qt for another fixed-width font if the named one is not installed.
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(pixelSize);
    return font;
}

constexpr QRgb kBackground = 0xFF1E2228;
constexpr QRgb kPanel = 0xFF2B313A;
constexpr QRgb kText = 0xFFE6E9EE;

// The static part of the screen: a title and the outlines of the motion regions.
QImage StaticScene(int width, int height, const QRect& picture, const QRect& scroll, const QRect& typing,
                   const Options& o) {
    QImage img(width, height, QImage::Format_RGB32);
    img.fill(kBackground);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    p.setPen(QColor(kText));
    p.setFont(SceneFont(18));
    p.drawText(QPoint(16, 44), QStringLiteral("Orlith glass-to-glass bench scene"));
    p.setFont(SceneFont(13));
    QString regions;
    if (o.picture) regions += QStringLiteral(" picture");
    if (o.scroll) regions += QStringLiteral(" scroll");
    if (o.typing) regions += QStringLiteral(" typing");
    if (regions.isEmpty()) regions = QStringLiteral(" none (idle)");
    p.drawText(QPoint(16, 66), QStringLiteral("motion:") + regions);
    // Each outline is a rectangle 2 pixels larger on every side with the panel filled over it. All
    // three regions are drawn even when their motion is off; the text line above tells which ones
    // move.
    for (const QRect& r : {picture, scroll, typing}) {
        p.fillRect(r.adjusted(-2, -2, 2, 2), QColor(0xFF3C4450));
        p.fillRect(r, QColor(kPanel));
    }
    return img;
}

// Video-like content: a moving colour field with a bright disc crossing it.
void DrawPicture(QImage& img, uint64_t frame) {
    const int w = img.width(), h = img.height();
    // Time is derived from the frame number, not the clock, so the disc moves the same distance
    // per frame at any --fps. At 60 frames a second t is in seconds.
    const double t = static_cast<double>(frame) / 60.0;
    const double cx = (0.5 + 0.4 * std::sin(t * 1.3)) * w;
    const double cy = (0.5 + 0.4 * std::cos(t * 0.9)) * h;
    // The disc's radius is a sixth of the height. Keeping it squared spares a square root for
    // every pixel.
    const double r2 = (h / 6.0) * (h / 6.0);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(img.scanLine(y));
        for (int x = 0; x < w; ++x) {
            // The mask wraps each channel at 256: for x = 10 and frame = 100, red is 310 & 255 =
            // 54. Red, green and blue advance by 3, 2 and 1 a frame, so the pixels outside the
            // disc keep changing.
            uint32_t r = static_cast<uint32_t>((x + frame * 3) & 0xFF);
            uint32_t g = static_cast<uint32_t>((y * 2 + frame * 2) & 0xFF);
            uint32_t b = static_cast<uint32_t>(((x ^ y) + frame) & 0xFF);
            double dx = x - cx, dy = y - cy;
            if (dx * dx + dy * dy < r2) r = g = b = 250;
            row[x] = 0xFF000000u | (r << 16) | (g << 8) | b;
        }
    }
}

const char* const kLines[] = {
    "The quick brown fox jumps over the lazy dog. 0123456789",
    "int main(int argc, char** argv) { return run(argc, argv); }",
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit.",
    "for (auto& cell : dirty) encode(cell, cache, out);",
    "Sphinx of black quartz, judge my vow. !@#$%^&*()[]{}",
    "[12:04:31] host: registered desk 123 456 789",
    "git log --oneline | head -20 && make test CTEST_ARGS=-Lunit",
};

// Renders line n as its number followed by one of the kLines texts, taken in turn by the remainder
// of n. The height must be above 6 for a positive font size; main passes at least 12.
QImage TextLine(int width, int height, uint64_t n) {
    QImage img(width, height, QImage::Format_RGB32);
    img.fill(kPanel);
    QPainter p(&img);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    p.setPen(QColor(kText));
    p.setFont(SceneFont(height - 6));
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%6llu  ", static_cast<unsigned long long>(n));
    p.drawText(QPoint(6, height - 5),
               QString::fromLatin1(prefix) + QString::fromLatin1(kLines[n % (sizeof kLines / sizeof kLines[0])]));
    return img;
}

// Renders one character centred in an opaque cell of the panel colour, so putting it on the window
// replaces whatever the cell held before.
QImage Glyph(char c, int cellW, int cellH) {
    QImage img(cellW, cellH, QImage::Format_RGB32);
    img.fill(kPanel);
    QPainter p(&img);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    p.setPen(QColor(kText));
    p.setFont(SceneFont(cellH - 4));
    p.drawText(QRect(0, 0, cellW, cellH), Qt::AlignCenter, QString(QChar::fromLatin1(c)));
    return img;
}

void SleepUntil(uint64_t micros) {
    // The deadline is absolute, so a delay before the call does not lengthen the wait. 1234567
    // microseconds become 1 second and 234567000 nanoseconds. A signal may end the sleep early;
    // the result is ignored because the main loop checks the stop flag next.
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(micros / 1000000);
    ts.tv_nsec = static_cast<long>((micros % 1000000) * 1000);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) return 2;

    // Qt renders the text off-screen only; drawing goes through the scene's own X connection.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QGuiApplication keeps a reference to the argument count, so these variables must live as
    // long as app. Qt gets the program name alone, not the scene's options.
    int qargc = 1;
    char* qargv[] = {argv[0], nullptr};
    QGuiApplication app(qargc, qargv);

    int screenNumber = 0;
    xcb_connection_t* conn = xcb_connect(o.display.empty() ? nullptr : o.display.c_str(), &screenNumber);
    // xcb_connect does not return null on failure, so the error state has to be asked for.
    if (xcb_connection_has_error(conn)) {
        std::fprintf(
            stderr, "orlith-bench-scene: cannot open display %s\n",
            o.display.empty() ? std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(none)" : o.display.c_str());
        return 1;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    xcb_screen_t* screen = it.data;
    // Painter sends 4 bytes a pixel labelled with the root's depth, so other depths are refused
    // before a window is made.
    if (!screen || screen->root_depth != 24) {
        std::fprintf(stderr, "orlith-bench-scene: needs a 24-bit screen\n");
        return 1;
    }
    const int width = o.width ? std::min<int>(o.width, screen->width_in_pixels) : screen->width_in_pixels;
    const int height = o.height ? std::min<int>(o.height, screen->height_in_pixels) : screen->height_in_pixels;

    xcb_window_t window = xcb_generate_id(conn);
    // The values must follow the order of the mask bits: background pixel, override-redirect,
    // event mask. The background drops its alpha byte, and override-redirect keeps a window
    // manager from moving or framing the window.
    uint32_t values[] = {kBackground & 0xFFFFFF, 1, XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    const char title[] = "orlith-bench-scene";
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof title - 1,
                        title);
    xcb_map_window(conn, window);
    xcb_flush(conn);

    Painter painter(conn, window, screen->root_depth);

    // Region layout scales with the screen; the barcode strip's rows stay free.
    const QRect picture(width / 32, height / 8, width * 3 / 8, height * 3 / 8);
    const QRect scroll(width / 2, height / 8, width * 15 / 32, height * 3 / 4);
    const QRect typing(width / 32, height * 5 / 8, width * 3 / 8, height / 4);
    // On a 1920x1080 screen lines are 20 pixels high and glyph cells 12 wide, the scroll region is
    // 900x810 at (960, 135) and the typing region 720x270 at (60, 675).
    const int lineHeight = std::max(12, height / 54);
    const int glyphW = std::max(7, lineHeight * 3 / 5);
    const QImage scene = StaticScene(width, height, picture, scroll, typing, o);
    QImage pictureImage(picture.size(), QImage::Format_RGB32);
    const std::string typed = "Typing into a remote desktop should feel local: every key shows up on the next frame. ";
    // One slot per 7-bit character, filled when that character is first typed, so the text is
    // rendered only once per character.
    std::array<QImage, 128> glyphs;

    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);

    bool sceneDrawn = false;
    std::array<uint8_t, brelin::kBarcodeWidth * brelin::kBarcodeHeight * 4> strip{};
    // 0 means that no barcode is on the screen; both the first pass and a scene repaint rely on
    // this.
    uint32_t lastValue = 0;
    const uint64_t start = brelin::SteadyMicros();
    const uint64_t frameInterval = 1000000 / o.fps;
    uint64_t nextFrame = start, frame = 0;
    uint64_t nextKey = start, keyIndex = 0;
    uint64_t scrollLine = 0;
    QImage scrollLineImage;

    while (!g_stop) {
        while (xcb_generic_event_t* e = xcb_poll_for_event(conn)) {
            // The mask removes the bit that marks events sent by another client. Other event types
            // are just freed, as xcb hands over ownership of each event.
            if ((e->response_type & 0x7f) == XCB_EXPOSE) sceneDrawn = false;
            std::free(e);
        }
        // Polling returns null both for an empty queue and for a broken connection, so the two are
        // told apart here.
        if (xcb_connection_has_error(conn)) {
            std::fprintf(stderr, "orlith-bench-scene: the X connection closed\n");
            return 1;
        }
        uint64_t now = brelin::SteadyMicros();
        if (o.seconds > 0 && now - start >= static_cast<uint64_t>(o.seconds * 1e6)) break;

        if (!sceneDrawn) {
            painter.Put(scene, 0, 0);
            sceneDrawn = true;
            // The scene has just painted over the barcode. Resetting the value makes it be drawn
            // again in this pass, even with --static.
            lastValue = 0;
        }
        if (now >= nextFrame) {
            if (o.picture) {
                DrawPicture(pictureImage, frame);
                painter.Put(pictureImage, picture.x(), picture.y());
            }
            if (o.scroll) {
                // Rows move up and the newest line rises into view from the bottom, as in a terminal.
                const int rows = scroll.height() / lineHeight;
                const int shift = 2;  // pixels per frame
                const int steps = std::max(1, lineHeight / shift);
                const int bottom = scroll.y() + rows * lineHeight;
                const int k = static_cast<int>(frame % static_cast<uint64_t>(steps));
                if (k == 0) scrollLineImage = TextLine(scroll.width(), lineHeight, ++scrollLine);
                painter.Copy(scroll.x(), scroll.y() + shift, scroll.x(), scroll.y(),
                             static_cast<uint16_t>(scroll.width()), static_cast<uint16_t>(rows * lineHeight - shift));
                painter.Put(
                    scrollLineImage.constBits() + static_cast<size_t>(k * shift) * scrollLineImage.bytesPerLine(),
                    static_cast<uint32_t>(scrollLineImage.bytesPerLine()), scroll.x(), bottom - shift,
                    static_cast<uint32_t>(scrollLineImage.width()), static_cast<uint32_t>(shift));
            }
            ++frame;
            nextFrame += frameInterval;
            if (nextFrame < now) nextFrame = now + frameInterval;  // fell behind: do not burst
        }
        if (o.typing && now >= nextKey) {
            // Two columns and one row are held back as margins. Even at 320x200 this gives 15
            // columns and 3 rows, so the remainder and division by them below are defined.
            const int cols = typing.width() / glyphW - 2;
            const int rows = typing.height() / lineHeight - 1;
            char c = typed[keyIndex % typed.size()];
            uint64_t pos = keyIndex % static_cast<uint64_t>(cols * rows);
            // The grid is full and typing starts over at the top left, so the old text is cleared
            // first. The very first key needs no clearing.
            if (pos == 0 && keyIndex > 0) {
                QImage blank(typing.size(), QImage::Format_RGB32);
                blank.fill(kPanel);
                painter.Put(blank, typing.x(), typing.y());
            }
            QImage& g = glyphs[static_cast<unsigned char>(c) & 0x7F];
            if (g.isNull()) g = Glyph(c, glyphW, lineHeight);
            // With 58 columns, position 60 is column 2 of row 1. On a 1920x1080 screen that puts
            // the glyph at x = 60 + 12 + 24 = 96 and y = 675 + 10 + 20 = 705.
            painter.Put(g, typing.x() + glyphW + static_cast<int>(pos % cols) * glyphW,
                        typing.y() + lineHeight / 2 + static_cast<int>(pos / cols) * lineHeight);
            ++keyIndex;
            nextKey += 120000;  // a fast typist: about 8 keys a second
            if (nextKey < now) nextKey = now + 120000;
        }

        // The clock is read after the motion has been drawn, so the time spent on that does not
        // age the value shown.
        uint32_t value = static_cast<uint32_t>(brelin::SteadyMillis());
        if (value != lastValue && !(o.still && lastValue != 0)) {
            brelin::DrawBarcodeStrip(value, strip);
            painter.Put(strip.data(), brelin::kBarcodeWidth * 4, 0, 0, brelin::kBarcodeWidth, brelin::kBarcodeHeight);
            lastValue = value;
        }
        // xcb buffers requests, so without this flush the barcode could wait in the client while
        // its time value grows old.
        xcb_flush(conn);

        if (o.still && !o.picture && !o.scroll && !o.typing) {
            // Nothing to draw until the server asks for it again.
            pollfd p{xcb_get_file_descriptor(conn), POLLIN, 0};
            // The 200 ms limit lets the loop return to check the stop flag and --seconds even if
            // the server sends nothing.
            poll(&p, 1, 200);
        } else {
            // At 1234567 microseconds this wakes at 1235000, just as the millisecond value
            // changes.
            SleepUntil((brelin::SteadyMicros() / 1000 + 1) * 1000);  // the next millisecond
        }
    }
    // The flush sends the buffered destroy request before the connection is closed.
    xcb_destroy_window(conn, window);
    xcb_flush(conn);
    xcb_disconnect(conn);
    return 0;
}
