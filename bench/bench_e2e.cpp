// bench-e2e: glass-to-glass latency of whole sessions on this machine. For each scenario it starts
// orlith-signal, two private Xvfb displays at 1920 x 1080, the bench scene on the host's display
// (the clock barcode at its top-left corner, plus the scenario's motion), `orlith --auto-accept`
// there and `orlith --connect` with BRELIN_BARCODE=1 on the other display. After a warm-up it
// measures for a while: the viewer reads the barcode back after every present and compares it
// with the same clock, and both programs write their statistics files.
//
//   bench-e2e [--seconds S] [--warmup S] [--pin CPUS] [--scenario NAME]... [--keep DIR] [--json]
//
//   --seconds S     measuring time per scenario (default 30)
//   --warmup S      time between the first picture and the measurement (default 5)
//   --pin CPUS      run both orlith processes under `taskset -c CPUS` (e.g. 0,1)
//   --scenario N    only these: idle, typing, scrolling, picture-video, picture-auto, picture-tiles
//   --keep DIR      keep both programs' logs and statistics files, as DIR/<scenario>-host.log etc.
//                   (DIR/pin<CPUS>-<scenario>-host.log with --pin)
//   --json          one JSON object instead of the table
//
// It must run inside a network namespace that has only a loopback interface (scripts/bench-e2e
// runs it through scripts/netns-run), so nothing can reach a real network. Per scenario it prints
// the glass-to-glass p50/p95/p99 (the medians of the per-second values of the viewer's statistics
// file), frames per second on both sides, the CPU time each orlith process used per second (in %
// of one core), the time per second its threads waited for a core, and the bytes per second each
// way; beside them the core count, the load average and a calibration figure (single-threaded
// zstd level 1 of one 1920 x 1080 picture, in ms).
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>
#include <zstd.h>

#include <QGuiApplication>
#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "E2eRig.h"
#include "XRig.h"

using namespace orlith::e2e;
using namespace std::chrono_literals;

namespace {

const char* const kUsage =
    "usage: bench-e2e [--seconds S] [--warmup S] [--pin CPUS] [--scenario NAME]... [--keep DIR] [--json]\n";

constexpr int kWidth = 1920, kHeight = 1080;

struct Scenario {
    const char* name;
    std::vector<std::string> sceneArgs;
    std::vector<std::string> hostEnv;
    const char* what;
};

const std::vector<Scenario>& Scenarios() {
    static const std::vector<Scenario> all = {
        {"idle", {"--static"}, {}, "nothing changes (the clock is drawn once)"},
        {"typing", {"--typing"}, {}, "the clock and about 8 typed glyphs a second"},
        {"scrolling", {"--scroll"}, {}, "the clock and a text region scrolling 2 px a frame at 60 fps"},
        // The host picks the video layer only when the lossless cells would cost more than a tenth of
        // its estimate, which on loopback soon grows past what this picture needs: by itself it
        // sends the picture as lossless cells after the first seconds. The layer is forced on (it
        // then carries every changed cell, the clock's too) so that this row measures it;
        // picture-auto shows what the host chooses by itself.
        {"picture-video",
         {"--picture"},
         {"BRELIN_FORCE_VIDEO=1"},
         "the clock and a 720x405 moving picture at 60 fps, every change through the video layer"},
        {"picture-auto",
         {"--picture"},
         {"BRELIN_SOFTWARE_VIDEO=1"},
         "the same picture, video layer allowed, the host choosing between it and cells"},
        {"picture-tiles",
         {"--picture"},
         {"BRELIN_NO_VIDEO_LAYER=1"},
         "the clock and a 720x405 moving picture at 60 fps, video layer off"},
    };
    return all;
}

struct Options {
    double seconds = 30, warmup = 5;
    std::string pin;
    std::vector<std::string> only;
    std::string keep;
    bool json = false;
};

struct Result {
    std::string name;
    bool ok = false;
    std::string error;
    double p50 = -1, p95 = -1, p99 = -1, worstP99 = -1;
    int secondsWithSamples = 0, seconds = 0;
    double viewerFps = 0, hostFps = 0;
    double hostCpu = 0, viewerCpu = 0, sceneCpu = 0;  // % of one core
    double hostWait = -1, viewerWait = -1;            // ms per second, runnable but not running
    double sentKBps = 0, feedbackKBps = 0;
};

double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double Mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
}

// Time the process's threads spent ready to run but waiting for a core, in seconds so far (the
// second field of each thread's schedstat); negative when the kernel does not keep it. On a
// machine shared with other work this tells a slow pipeline from one that waited for a core.
double RunQueueWaitSeconds(pid_t pid) {
    std::error_code ec;
    double total = 0;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long run = 0, wait = 0;
        if (in >> run >> wait) {
            total += static_cast<double>(wait) / 1e9;
            any = true;
        }
    }
    return any ? total : -1;
}

int64_t UnixMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The runs' own records, for a look at why a figure is what it is (the estimator's lines are in
// the host's log). The statistics files go with their programs, so they are copied before that.
void Keep(const std::string& dir, const std::string& scenario, OrlithApp& host, OrlithApp& viewer) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    for (auto [role, app] : {std::pair<const char*, OrlithApp*>{"host", &host}, {"viewer", &viewer}}) {
        const std::string base = dir + "/" + scenario + "-" + role;
        std::ofstream log(base + ".log", std::ios::binary | std::ios::trunc);
        log << app->logFile();
        if (!log) std::fprintf(stderr, "bench-e2e: cannot write %s.log\n", base.c_str());
        std::filesystem::copy_file(app->statsPath(), base + "-stats.jsonl",
                                   std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) std::fprintf(stderr, "bench-e2e: cannot keep %s: %s\n", app->statsPath().c_str(), ec.message().c_str());
    }
}

Result Run(const Scenario& s, const Options& o) {
    Result r;
    r.name = s.name;
    orlith::test::XvfbServer hostX(kWidth, kHeight), viewerX(kWidth, kHeight);
    if (!hostX.ok() || !viewerX.ok()) {
        r.error = "Xvfb: " + hostX.error() + viewerX.error();
        return r;
    }
    SignalServer signal;
    if (!signal.Start(0, {"--ice-server", "stun:127.0.0.1:3478"})) {
        r.error = "orlith-signal: " + signal.output();
        return r;
    }
    std::vector<std::string> prefix;
    if (!o.pin.empty()) prefix = {"taskset", "-c", o.pin};

    OrlithApp host, viewer;
    if (!host.Start({hostX.display(), HostArgs(host, signal.url(), true), s.hostEnv, prefix})) {
        r.error = "cannot start the host";
        return r;
    }
    auto inv = host.WaitForInvitation(60s);
    if (!inv) {
        r.error = "the host did not register: " + host.output();
        return r;
    }
    // Started after the host, so its full-screen window covers the host's main window.
    Program scene;
    std::vector<std::string> sceneArgv = {BenchScenePath(), "--display", hostX.display()};
    sceneArgv.insert(sceneArgv.end(), s.sceneArgs.begin(), s.sceneArgs.end());
    if (!scene.Start(sceneArgv) || !WaitForWindow(hostX.display(), "orlith-bench-scene", 20s)) {
        r.error = "the bench scene did not start: " + scene.output();
        return r;
    }
    if (!viewer.Start({viewerX.display(),
                       {"--server", signal.url(), "--connect", inv->deskId, inv->pin},
                       {"BRELIN_BARCODE=1"},
                       prefix})) {
        r.error = "cannot start the viewer";
        return r;
    }
    if (!WaitForWindow(viewerX.display(), kSessionWindowTitle, 90s)) {
        r.error = "no session window\n" + host.output() + viewer.output();
        return r;
    }
    ::poll(nullptr, 0, static_cast<int>(o.warmup * 1000));

    const double host0 = ProcessCpuSeconds(host.pid()), viewer0 = ProcessCpuSeconds(viewer.pid()),
                 scene0 = ProcessCpuSeconds(scene.pid());
    const double hostWait0 = RunQueueWaitSeconds(host.pid()), viewerWait0 = RunQueueWaitSeconds(viewer.pid());
    const int64_t t0 = UnixMillis();
    const auto w0 = Clock::now();
    // The measurement is the session running: nothing to wait for but the time.
    ::poll(nullptr, 0, static_cast<int>(o.seconds * 1000));
    const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
    const double host1 = ProcessCpuSeconds(host.pid()), viewer1 = ProcessCpuSeconds(viewer.pid()),
                 scene1 = ProcessCpuSeconds(scene.pid());
    const double hostWait1 = RunQueueWaitSeconds(host.pid()), viewerWait1 = RunQueueWaitSeconds(viewer.pid());
    const int64_t t1 = UnixMillis();
    if (!host.running() || !viewer.running()) {
        r.error = "a program ended during the measurement\n" + host.output() + viewer.output();
        return r;
    }
    r.hostCpu = 100 * (host1 - host0) / wall;
    r.viewerCpu = 100 * (viewer1 - viewer0) / wall;
    r.sceneCpu = 100 * (scene1 - scene0) / wall;
    // Threads that ended during the measurement drop out of the second reading, so the figure is a
    // lower bound, and unknown when the reading fell.
    if (hostWait0 >= 0 && hostWait1 >= hostWait0) r.hostWait = 1000 * (hostWait1 - hostWait0) / wall;
    if (viewerWait0 >= 0 && viewerWait1 >= viewerWait0) r.viewerWait = 1000 * (viewerWait1 - viewerWait0) / wall;

    auto window = [&](const std::vector<StatsLine>& lines) {
        std::vector<StatsLine> in;
        for (const auto& l : lines)
            if (l.tMs > t0 && l.tMs <= t1 + 500) in.push_back(l);
        return in;
    };
    const auto hostLines = window(ReadStats(host.statsPath()));
    const auto viewerLines = window(ReadStats(viewer.statsPath()));
    r.seconds = static_cast<int>(viewerLines.size());
    std::vector<double> p50, p95, p99, vfps, hfps, sent, feedback;
    for (const auto& l : viewerLines) {
        vfps.push_back(l.viewerFps);
        feedback.push_back(l.txBytes);
        if (l.g2gP50 >= 0) {
            p50.push_back(l.g2gP50);
            p95.push_back(l.g2gP95);
            p99.push_back(l.g2gP99);
        }
    }
    for (const auto& l : hostLines) {
        hfps.push_back(l.hostFps);
        sent.push_back(l.txBytes);
    }
    r.secondsWithSamples = static_cast<int>(p50.size());
    r.p50 = Median(p50);
    r.p95 = Median(p95);
    r.p99 = Median(p99);
    r.worstP99 = p99.empty() ? -1 : *std::max_element(p99.begin(), p99.end());
    r.viewerFps = Mean(vfps);
    r.hostFps = Mean(hfps);
    r.sentKBps = Mean(sent) / 1000;
    r.feedbackKBps = Mean(feedback) / 1000;
    r.ok = !hostLines.empty() && !viewerLines.empty();
    if (!r.ok) r.error = "no statistics lines in the measurement";
    std::string error;
    viewer.Quit(30s, error);
    host.Quit(30s, error);
    // scripts/bench-e2e passes the same folder to the run on every core and to the pinned one.
    if (!o.keep.empty()) Keep(o.keep, (o.pin.empty() ? "" : "pin" + o.pin + "-") + s.name, host, viewer);
    return r;
}

double CalibrationMs() {
    const QImage img = TestPicture(kWidth, kHeight, 1);
    const size_t n = static_cast<size_t>(img.sizeInBytes());
    std::vector<uint8_t> out(ZSTD_compressBound(n));
    ZSTD_CCtx* c = ZSTD_createCCtx();
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        const auto t = Clock::now();
        ZSTD_compressCCtx(c, out.data(), out.size(), img.constBits(), n, 1);
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    ZSTD_freeCCtx(c);
    return best;
}

std::string LoadAverage() {
    std::string s = orlith::test::ReadFile("/proc/loadavg");
    return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}

// True when the only interface with an address is loopback.
bool LoopbackOnly() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool only = true;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (a->ifa_addr && !(a->ifa_flags & IFF_LOOPBACK)) only = false;
    }
    ::freeifaddrs(list);
    return only;
}

std::string Ms(double v) {
    char b[32];
    if (v < 0) return "-";
    std::snprintf(b, sizeof b, "%.0f", v);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "bench-e2e: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--seconds") {
            o.seconds = std::max(1.0, std::atof(value().c_str()));
        } else if (a == "--warmup") {
            o.warmup = std::max(0.0, std::atof(value().c_str()));
        } else if (a == "--pin") {
            o.pin = value();
        } else if (a == "--scenario") {
            o.only.push_back(value());
        } else if (a == "--keep") {
            o.keep = value();
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "-h" || a == "--help") {
            std::printf("%sRun it in a loopback-only network namespace (scripts/bench-e2e does). Scenarios:\n", kUsage);
            for (const Scenario& s : Scenarios()) std::printf("  %-14s %s\n", s.name, s.what);
            return 0;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (!LoopbackOnly()) {
        std::fprintf(stderr, "bench-e2e: run me in a loopback-only network namespace (scripts/bench-e2e does)\n");
        return 2;
    }
    // The programs live in the build tree this benchmark was built in.
    if (!std::getenv("ORLITH_BUILD_DIR")) {
        const auto self = std::filesystem::read_symlink("/proc/self/exe");
        ::setenv("ORLITH_BUILD_DIR", self.parent_path().parent_path().c_str(), 1);
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qargc = 1;
    char* qargv[] = {argv[0], nullptr};
    QGuiApplication app(qargc, qargv);

    const unsigned cores = std::thread::hardware_concurrency();
    const double calibration = CalibrationMs();
    const std::string loadBefore = LoadAverage();
    if (!o.json) {
        std::printf("bench-e2e: %u cores, calibration (zstd level 1 of one 1920x1080 picture) %.2f ms, load %s%s\n",
                    cores, calibration, loadBefore.c_str(),
                    o.pin.empty() ? "" : (", both orlith processes under taskset -c " + o.pin).c_str());
        std::printf(
            "%.0f s per scenario after %.0f s of warm-up, 1920x1080; g2g = glass-to-glass, medians of the "
            "per-second percentiles\n\n",
            o.seconds, o.warmup);
        std::printf("%-14s %7s %7s %7s %8s %8s %8s %9s %9s %9s %9s %9s %9s\n", "scenario", "g2g p50", "p95", "p99",
                    "worst99", "view fps", "host fps", "host CPU", "view CPU", "host kB/s", "view kB/s", "host wait",
                    "view wait");
        std::fflush(stdout);
    }
    std::vector<Result> results;
    for (const Scenario& s : Scenarios()) {
        if (!o.only.empty() && std::find(o.only.begin(), o.only.end(), s.name) == o.only.end()) continue;
        Result r = Run(s, o);
        if (!o.json) {
            if (!r.ok) {
                std::printf("%-14s failed: %s\n", r.name.c_str(), r.error.substr(0, 4000).c_str());
            } else {
                std::printf("%-14s %7s %7s %7s %8s %8.1f %8.1f %8.1f%% %8.1f%% %9.1f %9.1f %9s %9s\n", r.name.c_str(),
                            Ms(r.p50).c_str(), Ms(r.p95).c_str(), Ms(r.p99).c_str(), Ms(r.worstP99).c_str(),
                            r.viewerFps, r.hostFps, r.hostCpu, r.viewerCpu, r.sentKBps, r.feedbackKBps,
                            Ms(r.hostWait).c_str(), Ms(r.viewerWait).c_str());
            }
            std::fflush(stdout);
        }
        results.push_back(std::move(r));
    }
    const std::string loadAfter = LoadAverage();
    if (o.json) {
        std::printf(
            "{\"bench\":\"e2e\",\"cores\":%u,\"calibration_zstd1_ms\":%.3f,\"load_before\":\"%s\","
            "\"load_after\":\"%s\",\"pin\":\"%s\",\"seconds\":%.0f,\"scenarios\":[",
            cores, calibration, loadBefore.c_str(), loadAfter.c_str(), o.pin.c_str(), o.seconds);
        for (size_t i = 0; i < results.size(); ++i) {
            const Result& r = results[i];
            std::printf(
                "%s{\"name\":\"%s\",\"ok\":%s,\"g2g_p50_ms\":%.1f,\"g2g_p95_ms\":%.1f,\"g2g_p99_ms\":%.1f,"
                "\"g2g_worst_p99_ms\":%.1f,\"seconds_with_samples\":%d,\"viewer_fps\":%.2f,\"host_fps\":%.2f,"
                "\"host_cpu_pct\":%.2f,\"viewer_cpu_pct\":%.2f,\"scene_cpu_pct\":%.2f,"
                "\"host_to_viewer_kBps\":%.2f,\"viewer_to_host_kBps\":%.2f,\"host_wait_ms_per_s\":%.1f,"
                "\"viewer_wait_ms_per_s\":%.1f}",
                i ? "," : "", r.name.c_str(), r.ok ? "true" : "false", r.p50, r.p95, r.p99, r.worstP99,
                r.secondsWithSamples, r.viewerFps, r.hostFps, r.hostCpu, r.viewerCpu, r.sceneCpu, r.sentKBps,
                r.feedbackKBps, r.hostWait, r.viewerWait);
        }
        std::printf("]}\n");
    } else {
        std::printf(
            "\nload average at the end: %s. CPU in %% of one core per second of session; kB/s as each side "
            "sent it (host: the picture, viewer: feedback, pings and input); wait: ms per second the program's "
            "threads were ready to run but had no core.\n",
            loadAfter.c_str());
        for (const Scenario& s : Scenarios()) {
            if (o.only.empty() || std::find(o.only.begin(), o.only.end(), s.name) != o.only.end())
                std::printf("  %-14s %s\n", s.name, s.what);
        }
    }
    bool allOk = true;
    for (const auto& r : results) allOk = allOk && r.ok;
    return allOk ? 0 : 1;
}
