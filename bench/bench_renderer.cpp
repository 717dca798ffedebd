// Present cost of the renderer for a 1920 × 1080 desktop in a 1920 × 1080 window under Mesa's
// software OpenGL: after a full-canvas upload (every cell), a single-cell upload, a video frame
// (every cell owned by video), and a pointer move. Each iteration hands the work over and waits
// for its present; "pass_ms" is the render pass alone as onPresented reports it.
//
// Targets: 0 off-screen (read back into memory), 1 off-screen drawing the whole frame every time
// (what a compositor without damage tracking costs), 2 an Xvfb window with MIT-SHM puts of the
// changed rectangles, 3 an Xvfb window with an EGL window surface (full swaps).

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "support/TestSupport.h"
#include "viewer_media/GlRenderer.h"
#include "viewer_media/GlTarget.h"

namespace {

using brelin::GlRenderer;
constexpr uint32_t kW = 1920, kH = 1080, kCell = 64;

class FullRedrawTarget : public brelin::OffscreenGlTarget {
public:
    bool KeepsContents() const override { return false; }
};

// One Xvfb for the whole run, with one window the size of the desktop.
struct Display {
    orlith::test::XvfbServer xvfb{kW, kH};
    xcb_connection_t* conn = nullptr;
    xcb_window_t window = 0;
    Display() {
        if (!xvfb.ok()) return;
        conn = xcb_connect(xvfb.display().c_str(), nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        window = xcb_generate_id(conn);
        xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, kW, kH, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(conn, window);
        std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    }
    ~Display() {
        if (conn) xcb_disconnect(conn);
    }
    static Display& Get() {
        static Display display;
        return display;
    }
};

// Counts presents and their pass times.
struct Presents {
    std::mutex m;
    std::condition_variable cv;
    uint64_t count = 0;
    uint64_t passUs = 0;
    void Add(uint64_t us) {
        std::lock_guard<std::mutex> l(m);
        ++count;
        passUs += us;
        cv.notify_all();
    }
    bool WaitBeyond(uint64_t n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(20), [&] { return count > n; });
    }
    uint64_t Count() {
        std::lock_guard<std::mutex> l(m);
        return count;
    }
};

struct Rig {
    Presents presents;
    GlRenderer renderer;
    bool ok = false;

    explicit Rig(int64_t target) {
        renderer.onPresented = [this](uint64_t us) { presents.Add(us); };
        std::unique_ptr<brelin::GlTarget> t;
        if (target == 0) t = std::make_unique<brelin::OffscreenGlTarget>();
        if (target == 1) t = std::make_unique<FullRedrawTarget>();
        if (target >= 2) {
            Display& d = Display::Get();
            if (!d.conn) return;
            t = brelin::CreateX11GlTarget(
                d.xvfb.display(), d.window,
                target == 2 ? brelin::X11PresentMode::SharedMemory : brelin::X11PresentMode::EglSurface);
        }
        ok = renderer.Initialize(std::move(t), kW, kH);
    }

    void Cell(uint32_t x, uint32_t y, uint8_t shade, bool endOfFrame) {
        const uint32_t w = std::min(kCell, kW - x), h = std::min(kCell, kH - y);
        std::vector<uint8_t>& px = shade & 1 ? odd_ : even_;
        px.assign(size_t{w} * h * 4, shade);
        renderer.UploadTile(px, x, y, w, h, kW, kH, endOfFrame);
    }
    void FullCanvas(uint8_t shade) {
        for (uint32_t y = 0; y < kH; y += kCell)
            for (uint32_t x = 0; x < kW; x += kCell) Cell(x, y, shade, x + kCell >= kW && y + kCell >= kH);
    }
    // Runs one piece of work and waits for the present it causes.
    template <class F>
    void Presented(benchmark::State& state, F&& work) {
        const uint64_t before = presents.Count();
        work();
        if (!presents.WaitBeyond(before)) state.SkipWithError("no present within 20 s");
    }
    void Report(benchmark::State& state, uint64_t countBefore, uint64_t usBefore) {
        std::lock_guard<std::mutex> l(presents.m);
        const uint64_t n = presents.count - countBefore;
        state.counters["pass_ms"] = n ? (presents.passUs - usBefore) / 1000.0 / n : 0;
        state.counters["presents"] = static_cast<double>(n);
    }

private:
    std::vector<uint8_t> even_, odd_;
};

template <class Setup, class Step>
void Run(benchmark::State& state, Setup&& setup, Step&& step) {
    Rig rig(state.range(0));
    if (!rig.ok) {
        state.SkipWithError("renderer did not start (no Xvfb or no OpenGL)");
        return;
    }
    rig.Presented(state, [&] { rig.FullCanvas(0); });
    setup(rig);
    uint64_t countBefore, usBefore;
    {
        std::lock_guard<std::mutex> l(rig.presents.m);
        countBefore = rig.presents.count;
        usBefore = rig.presents.passUs;
    }
    uint32_t i = 0;
    for (auto _ : state) {
        ++i;
        rig.Presented(state, [&] { step(rig, i); });
    }
    rig.Report(state, countBefore, usBefore);
}

void BM_FullCanvasUpload(benchmark::State& state) {
    Run(
        state, [](Rig&) {}, [](Rig& rig, uint32_t i) { rig.FullCanvas(static_cast<uint8_t>(i)); });
}

void BM_SingleCellUpload(benchmark::State& state) {
    Run(
        state, [](Rig&) {},
        [](Rig& rig, uint32_t i) { rig.Cell(64 * (i % 30), 64 * 8, static_cast<uint8_t>(i), true); });
}

void BM_VideoFrame(benchmark::State& state) {
    std::vector<uint8_t> frames[2] = {std::vector<uint8_t>(size_t{kW} * kH * 3 / 2, 60),
                                      std::vector<uint8_t>(size_t{kW} * kH * 3 / 2, 180)};
    Run(
        state,
        [](Rig& rig) {
            const uint32_t columns = (kW + 63) / 64, rows = (kH + 63) / 64;
            rig.renderer.UploadMask(std::vector<uint8_t>(size_t{columns} * rows, 0), columns, rows, kW, kH);
        },
        [&](Rig& rig, uint32_t i) { rig.renderer.UploadVideoFrame(frames[i & 1], kW, kH); });
}

void BM_PointerMove(benchmark::State& state) {
    Run(
        state,
        [](Rig& rig) {
            brelin::CursorUpdatePacket p;
            p.visible = 1;
            p.width = p.height = 32;
            p.pitch = 128;
            p.shapeSerial = 1;
            rig.renderer.SetCursor(p, std::vector<uint8_t>(32 * 32 * 4, 200));
        },
        [](Rig& rig, uint32_t i) {
            brelin::CursorUpdatePacket p;
            p.visible = 1;
            p.width = p.height = 32;
            p.pitch = 128;
            p.shapeSerial = 1;
            p.x = static_cast<int32_t>(100 + 7 * (i % 200));
            p.y = static_cast<int32_t>(100 + 3 * (i % 200));
            rig.renderer.SetCursor(p, {});
        });
}

void Targets(benchmark::internal::Benchmark* b) {
    b->ArgName("target")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
}

BENCHMARK(BM_FullCanvasUpload)->Apply(Targets);
BENCHMARK(BM_SingleCellUpload)->Apply(Targets);
BENCHMARK(BM_VideoFrame)->Apply(Targets);
BENCHMARK(BM_PointerMove)->Apply(Targets);

}  // namespace

BENCHMARK_MAIN();
