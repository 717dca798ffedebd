// orlith-screenshot: pictures of X displays and windows, for the demo and the end-to-end bench.
//
//   orlith-screenshot shot OUT.png SOURCE [SOURCE...]
//       Writes what each source shows, side by side with its caption, as one PNG.
//   orlith-screenshot wait-match SHOWN REFERENCE [--timeout SECONDS] [--share FRACTION] [--tolerance N]
//                                [--coarse N]
//       Waits until SHOWN looks like REFERENCE: at least FRACTION (default 0.8) of its pixels
//       within N (default 24) of the reference's in every channel, after scaling SHOWN to the
//       reference's size, and both down by the factor given with --coarse (default 1), so that
//       moving content a frame or two behind still counts as shown. Prints the share reached;
//       exit code 0 on a match, 1 after the time-out (default 60 s), 2 on bad arguments.
//   orlith-screenshot windows DISPLAY
//       Lists the top-level windows with their titles, positions and whether they are viewable.
//
// SOURCE is [CAPTION=]DISPLAY[/TITLE]: the whole screen of DISPLAY (":1"), or the topmost
// viewable window whose title starts with TITLE.

#include <poll.h>

#include <QGuiApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "xshot/XShot.h"

using namespace brelin::xshot;

namespace {

struct Source {
    QString caption;
    std::string display;
    std::string title;  // empty: the whole screen
};

bool ParseSource(const std::string& text, Source& out) {
    std::string rest = text;
    if (size_t eq = rest.find('='); eq != std::string::npos) {
        out.caption = QString::fromStdString(rest.substr(0, eq));
        rest = rest.substr(eq + 1);
    }
    if (size_t slash = rest.find('/'); slash != std::string::npos) {
        out.title = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
    }
    out.display = rest;
    if (out.caption.isEmpty()) {
        out.caption = QString::fromStdString(out.title.empty() ? "screen of " + out.display
                                                               : "\"" + out.title + "\" on " + out.display);
    }
    return !out.display.empty();
}

QImage Grab(const Source& s, std::string& error) {
    XConnection x(s.display);
    if (!x.ok()) {
        error = "cannot open display " + s.display;
        return {};
    }
    if (s.title.empty()) return GrabScreen(x);
    auto w = FindWindow(x, s.title);
    if (!w) {
        error = "no viewable window titled \"" + s.title + "...\" on " + s.display;
        return {};
    }
    return GrabWindow(x, w->id);
}

void Usage() {
    std::fprintf(stderr,
                 "usage: orlith-screenshot shot OUT.png SOURCE [SOURCE...]\n"
                 "       orlith-screenshot wait-match SHOWN REFERENCE [--timeout S] [--share F] [--tolerance N]\n"
                 "       orlith-screenshot windows DISPLAY\n"
                 "SOURCE: [CAPTION=]DISPLAY[/TITLE]\n");
}

int Shot(int argc, char** argv) {
    if (argc < 4) {
        Usage();
        return 2;
    }
    std::vector<std::pair<QString, QImage>> pictures;
    for (int i = 3; i < argc; ++i) {
        Source s;
        if (!ParseSource(argv[i], s)) {
            Usage();
            return 2;
        }
        std::string error;
        QImage image = Grab(s, error);
        if (image.isNull()) {
            std::fprintf(stderr, "orlith-screenshot: %s\n", error.empty() ? "cannot read the picture" : error.c_str());
            return 1;
        }
        pictures.emplace_back(s.caption, std::move(image));
    }
    QImage out = pictures.size() == 1 ? pictures[0].second : SideBySide(pictures);
    if (!out.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "orlith-screenshot: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}

int WaitMatch(int argc, char** argv) {
    if (argc < 4) {
        Usage();
        return 2;
    }
    Source shown, reference;
    if (!ParseSource(argv[2], shown) || !ParseSource(argv[3], reference)) {
        Usage();
        return 2;
    }
    double timeout = 60, share = 0.8;
    int tolerance = 24, coarse = 1;
    for (int i = 4; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--timeout") {
            timeout = std::strtod(argv[i + 1], nullptr);
        } else if (a == "--share") {
            share = std::strtod(argv[i + 1], nullptr);
        } else if (a == "--tolerance") {
            tolerance = std::atoi(argv[i + 1]);
        } else if (a == "--coarse") {
            coarse = std::max(1, std::atoi(argv[i + 1]));
        } else {
            Usage();
            return 2;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    double best = 0;
    std::string error;
    for (;;) {
        QImage a = Grab(reference, error);
        QImage b = a.isNull() ? QImage() : Grab(shown, error);
        if (!a.isNull() && !b.isNull()) {
            if (coarse > 1) {
                const QSize small(std::max(1, a.width() / coarse), std::max(1, a.height() / coarse));
                a = a.scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
                b = b.scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            }
            const Comparison c = Compare(a, b, tolerance);
            best = std::max(best, c.sameShare);
            if (c.sameShare >= share) {
                std::printf("%.3f\n", c.sameShare);
                return 0;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        // Nothing announces a new picture from outside the program: look again shortly.
        poll(nullptr, 0, 200);
    }
    std::fprintf(stderr, "orlith-screenshot: no match within %.0f s (best share %.3f)%s%s\n", timeout, best,
                 error.empty() ? "" : "; last error: ", error.c_str());
    std::printf("%.3f\n", best);
    return 1;
}

int Windows(int argc, char** argv) {
    if (argc < 3) {
        Usage();
        return 2;
    }
    XConnection x(argv[2]);
    if (!x.ok()) {
        std::fprintf(stderr, "orlith-screenshot: cannot open display %s\n", argv[2]);
        return 1;
    }
    for (const WindowInfo& w : TopLevelWindows(x)) {
        std::printf("0x%08x %5d %5d %5dx%-5d %s \"%s\"\n", w.id, w.x, w.y, w.width, w.height,
                    w.viewable ? "viewable" : "unmapped", w.title.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Qt only encodes and scales pictures here: no window system of its own.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qargc = 1;
    char* qargv[] = {argv[0], nullptr};
    QGuiApplication app(qargc, qargv);
    if (argc < 2) {
        Usage();
        return 2;
    }
    const std::string command = argv[1];
    if (command == "shot") return Shot(argc, argv);
    if (command == "wait-match") return WaitMatch(argc, argv);
    if (command == "windows") return Windows(argc, argv);
    Usage();
    return 2;
}
