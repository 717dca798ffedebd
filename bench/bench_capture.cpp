// Capture cost per frame at 1920 x 1080 on a private Xvfb, for both engines: a change of the whole
// screen, and a change of one 64 x 64 cell. Only CaptureFrame is timed; the drawing that causes
// the change is done (and finished by the server) before the clock starts.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "host_media/DesktopDuplicator.h"
#include "host_media/TestDisplay.h"
#include "support/TestSupport.h"

namespace {

using brelin::CapturedFrame;
using brelin::DesktopDuplicator;

constexpr int kWidth = 1920, kHeight = 1080;

struct Screen {
    orlith::test::XvfbServer xvfb{kWidth, kHeight};
    std::unique_ptr<orlith::test::TestDisplay> display;
    xcb_window_t window = 0;

    Screen() {
        if (!xvfb.ok()) return;
        display = std::make_unique<orlith::test::TestDisplay>(xvfb.display());
        window = display->CreateWindow(0, 0, kWidth, kHeight, 0x000000);
    }
};

Screen& SharedScreen() {
    static Screen screen;
    return screen;
}

void BM_Capture(benchmark::State& state, bool getImage, bool fullScreenChange) {
    Screen& s = SharedScreen();
    if (!s.xvfb.ok() || !s.display || !s.display->ok()) {
        state.SkipWithError("Xvfb could not be started");
        return;
    }
    DesktopDuplicator dup({s.xvfb.display(), getImage});
    if (!dup.Initialize()) {
        state.SkipWithError("capture could not be initialised");
        return;
    }
    CapturedFrame frame;
    dup.CaptureFrame(1000, frame, false);  // the first, entirely dirty frame
    uint32_t colour = 0x102030;
    size_t rects = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        colour ^= 0x00ffffff;
        if (fullScreenChange)
            s.display->Fill(s.window, 0, 0, kWidth, kHeight, colour);
        else
            s.display->Fill(s.window, 640, 512, 64, 64, colour);
        auto start = std::chrono::steady_clock::now();
        bool got = dup.CaptureFrame(1000, frame, false);
        auto elapsed = std::chrono::steady_clock::now() - start;
        if (!got) {
            state.SkipWithError("no frame for a change");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        rects += frame.dirtyRects.size();
        ++frames;
    }
    if (frames) state.counters["dirty_rects"] = double(rects) / double(frames);
}

BENCHMARK_CAPTURE(BM_Capture, X11_full_screen_change, false, true)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Capture, X11_one_64x64_cell, false, false)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Capture, GetImage_full_screen_change, true, true)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Capture, GetImage_one_64x64_cell, true, false)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
