// orlith-demo: one host and one viewer in this process, joined through a real orlith-signal on
// 127.0.0.1 and a real peer connection, carrying one desktop picture from the host's cell encoder
// to the viewer's canvas and renderer. It prints what it did, with numbers, and says what is not
// built yet.
//
//   orlith-demo [--image FILE] [--verbose]
//     --image FILE  send this picture instead of a screen capture or a corpus image
//     --verbose     show the program's log lines on standard error (they always go to ./Orlith.log)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iomanip>
#include <memory>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Env.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "codec/TavrelMessages.h"
#include "demo/DemoHost.h"
#include "demo/DemoViewer.h"
#include "demo/DesktopSource.h"
#include "demo/SignalServer.h"
#include "demo/Signals.h"
#include "diagnostics/SessionStats.h"
#include "viewer_media/GlRenderer.h"
#include "viewer_media/GlTarget.h"

using namespace brelin;
using namespace brelin::demo;
using namespace std::chrono_literals;

namespace {

constexpr auto kStepBound = 20s;
constexpr int kPings = 5;

// The report goes to the original standard output; the logger's console lines go to standard
// error with --verbose and nowhere otherwise (the log file keeps them all).
FILE* g_out = stdout;

void RedirectConsoleLog(bool verbose) {
    // Close-on-exec, so that orlith-signal does not hold the report's stream open.
    int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    FILE* out = fdopen(fd, "w");
    if (!out) {
        close(fd);
        return;
    }
    std::fflush(stdout);
    int sink = verbose ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0) : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink >= 0) {
        dup2(sink, STDOUT_FILENO);
        close(sink);
    }
    g_out = out;
}

void Print(const std::string& text) {
    std::fputs(text.c_str(), g_out);
    std::fputc('\n', g_out);
    std::fflush(g_out);
}

// The last warnings and errors of the log, shown when a step fails.
class RecentProblems {
public:
    RecentProblems() {
        SetLogObserver([this](LogLevel level, std::string_view tag, std::string_view message) {
            if (level < Warn) return;
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(std::string(level == Warn ? "WARN " : "ERROR ") + "[" + std::string(tag) + "] " +
                             std::string(message));
            if (lines_.size() > 12) lines_.pop_front();
        });
    }
    ~RecentProblems() { SetLogObserver(nullptr); }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {lines_.begin(), lines_.end()};
    }

private:
    std::mutex mutex_;
    std::deque<std::string> lines_;
};

std::string Fixed(double v, int digits = 2) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(digits) << v;
    return s.str();
}

// Pixels whose blue, green or red differ (alpha aside).
uint64_t DifferingPixels(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t pixels) {
    if (a.size() < pixels * 4 || b.size() < pixels * 4) return pixels;
    uint64_t n = 0;
    for (size_t i = 0; i < pixels; ++i) n += std::memcmp(&a[i * 4], &b[i * 4], 3) != 0;
    return n;
}

class TempFolder {
public:
    TempFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orlith-demo-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class Demo {
public:
    Demo(SourceChoice choice, RecentProblems& problems) : choice_(std::move(choice)), problems_(problems) {}
    ~Demo() { Teardown(); }

    int Run();

private:
    int Fail(const std::string& step, const std::string& why);
    bool Wait(const std::string& step, const std::string& what, const std::function<bool()>& done,
              std::chrono::milliseconds bound = kStepBound);
    void StartRenderer(uint32_t width, uint32_t height);
    void Teardown();

    SourceChoice choice_;
    RecentProblems& problems_;
    std::string failedStep_;
    Signals signals_;
    TempFolder temp_;
    SignalServer server_;
    std::unique_ptr<DemoHost> host_;
    std::unique_ptr<DemoViewer> viewer_;
    std::unique_ptr<GlRenderer> renderer_;
    OffscreenGlTarget* target_ = nullptr;  // owned by the renderer
    std::string rendererNote_;
    bool tornDown_ = false;
};

int Demo::Fail(const std::string& step, const std::string& why) {
    std::string reason = why;
    if (signals_.failed() && reason.find(signals_.failure()) == std::string::npos) {
        reason += " (" + signals_.failure() + ")";
    }
    Print("");
    Print("FAILED at " + step + ": " + reason);
    auto lines = problems_.Lines();
    if (!lines.empty()) {
        Print("Last warnings and errors of the log (all of it is in ./Orlith.log):");
        for (const auto& l : lines) Print("  " + l);
    }
    if (step.rfind("signaling", 0) == 0 || step.rfind("connection", 0) == 0) {
        std::string tail = server_.OutputTail(1500);
        if (!tail.empty()) Print("orlith-signal's last output:\n" + tail);
    }
    Teardown();
    return 1;
}

bool Demo::Wait(const std::string& step, const std::string& what, const std::function<bool()>& done,
                std::chrono::milliseconds bound) {
    auto outcome = signals_.WaitFor(done, bound);
    if (outcome == Signals::Outcome::Done) return true;
    failedStep_ = step;
    if (outcome == Signals::Outcome::TimedOut) {
        Fail(step, "no " + what + " within " + std::to_string(bound.count() / 1000) + " s");
    } else {
        Fail(step, signals_.failure() + " (while waiting for " + what + ")");
    }
    return false;
}

void Demo::StartRenderer(uint32_t width, uint32_t height) {
    renderer_ = std::make_unique<GlRenderer>();
    auto target = std::make_unique<OffscreenGlTarget>();
    OffscreenGlTarget* raw = target.get();
    // The window is the desktop's size, so the picture is shown 1:1 without scaling.
    if (!renderer_->Initialize(std::move(target), width, height)) {
        renderer_.reset();
        rendererNote_ = "the off-screen OpenGL renderer did not start here (surfaceless EGL unavailable; see the log)";
        return;
    }
    target_ = raw;
    viewer_->AttachRenderer(renderer_.get());
}

void Demo::Teardown() {
    if (tornDown_) return;
    tornDown_ = true;
    if (viewer_) viewer_->AttachRenderer(nullptr);
    if (renderer_) renderer_->Shutdown();
    target_ = nullptr;
    renderer_.reset();
    if (viewer_) viewer_->Shutdown();
    if (host_) host_->Shutdown();
    viewer_.reset();
    host_.reset();
    server_.Stop();
}

int Demo::Run() {
    const uint64_t runStart = SteadyMicros();
    Print("orlith-demo: a host and a viewer in this one process, joined by orlith-signal on 127.0.0.1");
    Print("");

    // ---- 1. The signaling server ------------------------------------------------------------
    if (temp_.path().empty()) return Fail("signaling", "cannot create a temporary folder");
    // The host's identity file of this run lives in the temporary folder: registering here must
    // not replace the Desk ID this user's host keeps for its real server.
    const std::string appData = temp_.path() + "/appdata";
    std::filesystem::create_directories(appData);
    setenv("LOCALAPPDATA", appData.c_str(), 1);
    const std::string program = FindSignalServer();
    const std::string db = temp_.path() + "/desks.db";
    std::string error;
    if (!server_.Start(program, {"--listen", "127.0.0.1:0", "--db", db, "--ice-server", "stun:127.0.0.1:3478"},
                       kStepBound, error)) {
        return Fail("signaling", "cannot start " + program + ": " + error);
    }
    const std::string url = "ws://127.0.0.1:" + std::to_string(server_.port()) + "/";
    Print("[1] signaling server: " + program);
    Print("    listening on " + server_.address() + ":" + std::to_string(server_.port()) +
          ", temporary desk database, ICE server stun:127.0.0.1:3478 only");

    // ---- 2. Register, join, accept, connect -------------------------------------------------
    host_ = std::make_unique<DemoHost>(signals_);
    viewer_ = std::make_unique<DemoViewer>(signals_);
    if (!host_->Connect(url)) return Fail("signaling", "the host cannot open " + url);
    if (!Wait("signaling", "registration of the host", [&] { return host_->registered(); })) return 1;
    const std::string deskId = host_->deskId(), pin = host_->pin();
    const std::string maskedPin(pin.size(), '*');
    Print("[2] host registered: Desk ID " + deskId + ", PIN: " + maskedPin + " (one-time, not shown)");

    const uint64_t joinStart = SteadyMicros();
    if (!viewer_->Connect(url, deskId, pin)) return Fail("signaling", "the viewer cannot open " + url);
    if (!Wait("signaling", "connection request at the host",
              [&] { return host_->requestReceived() && viewer_->waitingApproval(); }))
        return 1;
    Print("    viewer joined with that Desk ID and PIN; the server asked the host for approval");

    // The host prepares its session when the request arrives: the desktop picture first.
    std::string notes;
    const DesktopImage desktop = TakeDesktopImage(choice_, notes);
    if (!host_->Prepare(desktop, error)) return Fail("connection", error);
    const PlayerFrame& picture = host_->picture();
    const uint32_t width = picture.width, height = picture.height;
    // The viewer's renderer starts with the session, before any picture arrives.
    StartRenderer(width, height);
    host_->Accept();
    Print("    host took its desktop picture: " + desktop.source + ", " + std::to_string(desktop.width) + "x" +
          std::to_string(desktop.height) +
          (width != desktop.width || height != desktop.height
               ? " (played as " + std::to_string(width) + "x" + std::to_string(height) + ": a screen's sides are even)"
               : std::string()));
    if (!notes.empty()) Print("      (" + notes.substr(0, notes.size() - 2) + ")");
    Print("    host session created \"video\", \"input\", \"pointer\" and the offer; the host accepted");

    if (!Wait("connection", "Connected peer connections with three open channels and a streaming host", [&] {
            return viewer_->accepted() && host_->connected() && viewer_->connected() && host_->streaming() &&
                   viewer_->channelsOpen();
        }))
        return 1;
    const double connectMs = MillisBetween(joinStart, SteadyMicros());
    if (!Wait("connection", "Hello from both sides",
              [&] { return host_->viewerHelloReceived() && viewer_->hostHelloReceived(); }))
        return 1;
    std::string localPair, remotePair;
    if (!viewer_->SelectedPair(localPair, remotePair)) localPair = remotePair = "unknown";
    const std::string pair = localPair + " <-> " + remotePair;
    Print("    both peer connections Connected, channels open, " + Fixed(connectMs, 0) + " ms after the join");
    Print("    selected candidate pair (viewer side): local " + localPair + ", remote " + remotePair);
    {
        std::ostringstream s;
        s << "    Hello exchanged on \"input\": protocol 3, host desktop " << viewer_->desktopWidth() << "x"
          << viewer_->desktopHeight() << ", viewer capabilities 0x" << std::hex << host_->viewerCapabilities()
          << std::dec << " (no video layer)";
        Print(s.str());
    }

    // ---- 3. Ping and Pong -------------------------------------------------------------------
    for (int i = 0; i < kPings; ++i) {
        const size_t before = viewer_->pongCount();
        if (!viewer_->SendPing()) return Fail("ping", "the viewer's \"input\" channel refused a Ping");
        if (!Wait(
                "ping", "Pong", [&] { return viewer_->pongCount() > before; }, 5s))
            return 1;
    }
    const std::vector<uint64_t> rtts = viewer_->RoundTrips();
    const uint64_t rttMin = *std::min_element(rtts.begin(), rtts.end());
    const uint64_t rttMax = *std::max_element(rtts.begin(), rtts.end());
    const double rttAvg = std::accumulate(rtts.begin(), rtts.end(), 0.0) / rtts.size();
    const std::string rttText = "min " + Fixed(rttMin / 1000.0, 3) + " ms, avg " + Fixed(rttAvg / 1000.0, 3) +
                                " ms, max " + Fixed(rttMax / 1000.0, 3) + " ms";
    Print("[3] " + std::to_string(kPings) + " Pings from the viewer, " + std::to_string(viewer_->pongCount()) +
          " Pongs from the host: round trip " + rttText + " (smoothed " + Fixed(viewer_->smoothedRttUs() / 1000.0, 3) +
          " ms)");

    // ---- 4. The host session streams the picture ---------------------------------------------
    // The capture loop sends every cell of the first frame (paced by its bandwidth estimate, which
    // starts low), learns from the viewer's feedback what arrived and sends again what was lost.
    const size_t pixels = size_t{width} * height;
    std::vector<uint8_t> canvas, painted;
    uint64_t wrongPixels = pixels;
    uint32_t missingCells = 0;
    auto canvasMatches = [&] {
        viewer_->Canvas(canvas, painted);
        missingCells =
            static_cast<uint32_t>(std::count(painted.begin(), painted.end(), uint8_t{0})) + (painted.empty() ? 1 : 0);
        const bool sizeMatches = viewer_->desktopWidth() == width && viewer_->desktopHeight() == height;
        wrongPixels = sizeMatches ? DifferingPixels(canvas, *picture.pixels, pixels) : pixels;
        return missingCells == 0 && wrongPixels == 0;
    };
    const uint64_t streamStart = SteadyMicros();
    const auto arrived = signals_.WaitFor(canvasMatches, kStepBound);
    if (arrived == Signals::Outcome::Failed) return Fail("streaming", signals_.failure());
    const double streamMs = MillisBetween(streamStart, SteadyMicros());
    const bool exact = arrived == Signals::Outcome::Done || canvasMatches();
    const DemoHost::Totals totals = host_->totals();
    const uint64_t rawBytes = uint64_t{width} * height * 4;
    Print("[4] the host session streamed the picture: " + std::to_string(totals.batches) + " TavrelBatches, " +
          std::to_string(totals.cells) + " TavrelCells (" + std::to_string(totals.cacheHits) + " cache hits, " +
          std::to_string(totals.lost) + " lost and sent again, " + std::to_string(totals.deferred) +
          " deferred by pacing), " + std::to_string(totals.videoBytes) + " bytes on \"video\" for " +
          std::to_string(rawBytes) + " raw BGRA bytes (" + Fixed(100.0 * totals.videoBytes / rawBytes, 1) + " %)");
    Print("    the canvas held the whole picture " + Fixed(streamMs, 0) +
          " ms after the Pings; the bandwidth estimate is " + std::to_string(totals.targetBps / 1000) + " kbps");

    // ---- 5. The viewer's canvas -------------------------------------------------------------
    {
        std::string frames;
        size_t shown = 0;
        const auto delivered = viewer_->DeliveredFrames();
        for (const auto& f : delivered) {
            if (++shown > 8) break;
            frames += (frames.empty() ? "" : ", ") + std::string("frame ") + std::to_string(f.frameNumber) + " (" +
                      std::to_string(f.tiles) + " cells after " + Fixed(f.waitedMs, 1) + " ms" +
                      (f.headerPresent ? "" : ", its TavrelBatch lost") + ")";
        }
        if (delivered.size() > 8) frames += " and " + std::to_string(delivered.size() - 8) + " more";
        Print("[5] viewer received " + std::to_string(viewer_->cellsReceived()) + " cells, decoded them in " +
              Fixed(viewer_->decodeMs()) + " ms; the frame sequencer delivered " +
              (frames.empty() ? "nothing" : frames));
        if (viewer_->cellsRejected() > 0)
            Print("    " + std::to_string(viewer_->cellsRejected()) + " cells did not decode and were dropped");
        if (viewer_->cellsLate() > 0)
            Print("    " + std::to_string(viewer_->cellsLate()) +
                  " cells came after their frame was delivered without them (the host sent them again)");
        if (exact) {
            Print("    the canvas equals the host's picture pixel for pixel (alpha aside)");
        } else {
            Print("    the canvas is NOT the host's picture after " + std::to_string(kStepBound.count()) + " s: " +
                  std::to_string(missingCells) + " of " + std::to_string(painted.size()) + " cells never arrived, " +
                  std::to_string(wrongPixels) + " of " + std::to_string(pixels) + " pixels differ");
        }
    }

    // ---- 6. The renderer --------------------------------------------------------------------
    std::string pngPath = "none";
    std::string renderedText;
    bool renderedEqual = true;
    if (renderer_) {
        if (!renderer_->Flush(kStepBound)) {
            renderedEqual = false;
            renderedText = "the renderer did not finish its passes within 20 s";
        } else {
            OffscreenGlTarget::Picture picture = target_->Snapshot();
            if (picture.width != width || picture.height != height || picture.presents == 0) {
                renderedEqual = false;
                renderedText = "the renderer presented no picture of the desktop's size";
            } else {
                const uint64_t differ = DifferingPixels(picture.bgra, canvas, pixels);
                renderedEqual = differ == 0;
                renderedText = renderedEqual ? "equals the decoded canvas pixel for pixel"
                                             : "differs from the decoded canvas in " + std::to_string(differ) + " of " +
                                                   std::to_string(pixels) + " pixels";
                renderedText += " (" + std::to_string(picture.presents) + " presents)";
                const std::string path = JoinPath(ExecutableDir(), "orlith-demo-rendered.png");
                if (SavePng(path, picture.width, picture.height, picture.bgra)) {
                    pngPath = path;
                } else {
                    renderedText += "; cannot write " + path;
                }
            }
        }
        Print("[6] renderer (OpenGL, off-screen, " + std::to_string(width) + "x" + std::to_string(height) +
              "): the presented picture " + renderedText);
        if (pngPath != "none") Print("    saved as " + pngPath);
        viewer_->AttachRenderer(nullptr);
        renderer_->Shutdown();
        target_ = nullptr;
        renderer_.reset();
    } else {
        renderedText = "not run: " + rendererNote_;
        Print("[6] renderer " + renderedText);
    }

    // ---- 7. Disconnect ----------------------------------------------------------------------
    const uint32_t cellsReceived = viewer_->cellsReceived();
    const double decodeMs = viewer_->decodeMs();
    viewer_->SendDisconnect();
    if (!Wait("disconnect", "peer_disconnected at the host", [&] { return host_->peerDisconnected(); })) return 1;
    const std::string reason = host_->peerDisconnectReason();
    host_->SendDisconnect();
    viewer_->Shutdown();
    host_->Shutdown();
    const std::string serverExit = server_.Stop();
    Print("[7] the viewer sent \"disconnect\" (the host heard \"" + reason +
          "\"), then the host; peer connections and signaling clients closed; orlith-signal stopped (" + serverExit +
          ")");
    Teardown();

    // ---- Summary ----------------------------------------------------------------------------
    std::string statsLine = "not written (BRELIN_STATS is not set)";
    if (auto stats = EnvValue("BRELIN_STATS"); stats && *stats != "0") {
        statsLine = JoinPath(ExecutableDir(), "stats_demo_" + std::to_string(static_cast<long>(getpid())) + ".jsonl");
    }
    Print("");
    Print("Summary");
    Print("  Desk ID:            " + deskId + " (PIN: " + maskedPin + ")");
    Print("  connection time:    " + Fixed(connectMs, 0) + " ms from the viewer's join to both sides Connected");
    Print("  selected pair:      " + pair);
    Print("  round trip:         " + rttText);
    Print("  image:              " + std::to_string(desktop.width) + "x" + std::to_string(desktop.height) + ", " +
          desktop.source);
    Print("  sent:               " + std::to_string(totals.videoBytes) + " bytes on \"video\" for " +
          std::to_string(rawBytes) + " raw BGRA bytes (" +
          Fixed(double(rawBytes) / double(std::max<uint64_t>(1, totals.videoBytes)), 1) + ":1), in " +
          std::to_string(totals.batches) + " batches");
    Print("  decode:             " + Fixed(decodeMs) + " ms for every cell the viewer decoded");
    Print("  cells:              " + std::to_string(totals.cells) + " sent (" + std::to_string(totals.cacheHits) +
          " cache hits), " + std::to_string(cellsReceived) + " taken into frames by the viewer; " +
          std::to_string(totals.lost) + " lost and sent again");
    Print(std::string("  pixel-exact: ") + (exact ? "yes" : "no"));
    Print("  rendered picture:   " + renderedText);
    Print("  PNG:                " + pngPath);
    Print("  stats line:         " + statsLine);
    Print("  run time:           " + Fixed(MillisBetween(runStart, SteadyMicros()) / 1000.0, 2) + " s");
    Print("");
    Print(
        "Not built yet: the viewer session, the H.264 video layer and the application's windows. The host "
        "side is a real HostSession with one picture as its screen; the viewer side wires the existing parts "
        "together by hand; it is not a live remote-desktop session.");
    return exact && renderedEqual ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    SourceChoice choice;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--verbose" || a == "-v") {
            verbose = true;
        } else if (a == "--image" && i + 1 < argc) {
            choice.imagePath = argv[++i];
        } else {
            std::fprintf(stderr, "usage: orlith-demo [--image FILE] [--verbose]\n");
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    RedirectConsoleLog(verbose);
    RecentProblems problems;
    SessionStats::Get().Start("demo");
    int rc;
    {
        Demo demo(choice, problems);
        rc = demo.Run();
    }
    SessionStats::Get().Stop();
    return rc;
}
