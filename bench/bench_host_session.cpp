// The host session end to end on loopback at 1920 x 1080: the corpus typing and scroll sequences
// played at 60 frames per second through a real HostSession and peer connection to a test
// receiver that decodes every cell into a canvas and sends real feedback, in one process.
//
// Each scenario runs its own session. The sequence plays forwards and backwards at 60 fps without
// end (typed and deleted, scrolled down and up); after a warm-up that lets the bandwidth estimate
// and the quality level settle, the figures are taken over a window of playing, then the player
// stops and the canvas must equal the frame on the screen, pixel for pixel:
//   frames sent/s  TavrelBatch messages per second;  bytes/frame  "video" bytes per batch;
//   cache hits     cells sent as cache hits (a repeating sequence meets its own cells again; the
//                  run without the tile cache shows the bytes of fresh content);
//   host CPU       ms of CPU per second used by the host's threads (the process's CPU time minus
//                  the receiver's threads and this program's main thread; encoder workers and
//                  shared stack threads count as the host's);
//   latency        per frame: the receiver's delivery time minus the capture time the batch
//                  carries (the moment the frame appeared on the played screen), the latest
//                  batch of a capture time counting; p50 and p95.
// Scenarios: typing; scroll with the player's moves (each frame the previous one moved by 40
// pixels, as a capture engine that reports moves sees it); scroll as changed blocks only (what the
// X engines see). The runs "estimate held" give the bandwidth estimate a floor of 8 Mbit/s, so
// the quality level stays at 60 frames per second: the send path without the estimate's
// throttling. Other work on the machine shows in every figure: the load average is printed.
//
// bench_host_session [--json] [--seconds S] [--warmup S] [--workers N] [--corpus DIR]
// Runs inside a loopback-only network namespace (it starts itself again through scripts/netns-run).
// ORLITH_BENCH_ONLY=text runs only the scenarios whose name contains the text; ORLITH_BENCH_TRACE
// set prints every delivered frame of the window to standard error.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SessionHarness.h"
#include "base/Clock.h"
#include "base/Log.h"
#include "host/QualityLevel.h"
#include "host_media/FramePlayer.h"

using namespace brelin;
using namespace brelin::test;
using namespace std::chrono_literals;

namespace {

struct Args {
    bool json = false;
    double seconds = 10;
    double warmupSeconds = 5;
    unsigned workers = 4;
    std::string corpus;
};

uint64_t ProcessCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

// Run time of one thread of this process in ns (0 when it is gone).
uint64_t ThreadCpuNs(int tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    uint64_t ns = 0;
    in >> ns;
    return ns;
}

// The one-minute load average: other work on the machine shows in every figure.
std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one.empty() ? "unknown" : one;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const double rank = p / 100.0 * double(v.size() - 1);
    const size_t lo = size_t(rank);
    const size_t hi = std::min(v.size() - 1, lo + 1);
    return v[lo] + (v[hi] - v[lo]) * (rank - double(lo));
}

// Single-threaded zstd level 1 of one corpus still, the median of 5, in ms.
double Calibration(const std::string& corpus) {
    PlayerFrame f;
    std::string error;
    if (!FramePlayer::LoadPng(corpus + "/mixed_ui_1.png", f, error)) return -1;
    std::vector<uint8_t> out(ZSTD_compressBound(f.pixels->size()));
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        ZSTD_compressCCtx(ctx, out.data(), out.size(), f.pixels->data(), f.pixels->size(), 1);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    ZSTD_freeCCtx(ctx);
    return Percentile(ms, 50);
}

struct Result {
    std::string name;
    bool ok = false;
    std::string error;
    double windowSeconds = 0;
    uint64_t playedFrames = 0, deliveredFrames = 0, skippedFrames = 0;
    uint64_t batches = 0, videoBytes = 0, cells = 0, cacheHits = 0, deferred = 0, lost = 0;
    double hostCpuMs = 0;
    std::vector<double> latencies;
    uint64_t targetStartBps = 0, targetBps = 0;
    int level = -1;
};

std::string Fixed(double v, int digits) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(digits) << v;
    return s.str();
}

struct Variant {
    double floorBps = 0;  // the estimate's lowest (and start) rate; 0: the session's own
    bool noTileCache = false;
};

Result Run(const std::string& name, const std::vector<PlayerFrame>& frames, const Args& args, Variant variant = {}) {
    Result r;
    r.name = name;
    SessionHarness::Config config;
    config.encoderWorkers = args.workers;
    if (variant.floorBps > 0) {
        config.bandwidth.minBps = variant.floorBps;
        config.bandwidth.startBps = variant.floorBps;
    }
    // Read once when streaming starts.
    if (variant.noTileCache)
        setenv("BRELIN_NO_TILE_CACHE", "1", 1);
    else
        unsetenv("BRELIN_NO_TILE_CACHE");
    config.player.fps = 60;
    config.player.loop = true;
    SessionHarness s(frames, config);
    const int mainTid = int(gettid());
    if (!s.Connect()) {
        r.error = "no connection";
        return r;
    }
    if (!s.WaitForCanvas(frames[0], 120s)) {
        r.error = "the first frame never arrived";
        return r;
    }
    // The sequence plays on and on; the first seconds let the estimate and the quality level settle.
    s.player->PlayRange(0, frames.size() - 1, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(args.warmupSeconds * 1000)));

    const std::vector<int> receiverThreads = s.viewer->OwnThreadIds();
    auto receiverCpu = [&] {
        uint64_t ns = ThreadCpuNs(mainTid);
        for (int t : receiverThreads) ns += ThreadCpuNs(t);
        return ns;
    };
    const HostSessionCounters& c = s.host->counters();
    const size_t deliveredBefore = s.viewer->delivered().size();
    const uint64_t batches0 = c.batches, bytes0 = c.videoBytes, cells0 = c.cellsSent, hits0 = c.cacheHits,
                   deferred0 = c.cellsDeferred, lost0 = c.cellsLost, skipped0 = s.player->skippedFrames(),
                   shown0 = s.player->deliveredFrames() + s.player->skippedFrames();
    r.targetStartBps = s.host->TargetBps();
    const uint64_t cpu0 = ProcessCpuNs(), receiver0 = receiverCpu();
    const uint64_t t0 = SteadyMicros();
    std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(args.seconds * 1000)));
    const uint64_t t1 = SteadyMicros();
    const uint64_t cpu1 = ProcessCpuNs(), receiver1 = receiverCpu();
    r.windowSeconds = double(t1 - t0) / 1e6;
    r.hostCpuMs = double((cpu1 - cpu0) - (receiver1 - receiver0)) / 1e6;
    r.batches = c.batches - batches0;
    r.videoBytes = c.videoBytes - bytes0;
    r.cells = c.cellsSent - cells0;
    r.cacheHits = c.cacheHits - hits0;
    r.deferred = c.cellsDeferred - deferred0;
    r.lost = c.cellsLost - lost0;
    r.skippedFrames = s.player->skippedFrames() - skipped0;
    r.playedFrames = s.player->deliveredFrames() + s.player->skippedFrames() - shown0;
    r.targetBps = s.host->TargetBps();
    r.level = QualityLevelFor(double(r.targetBps));

    // Then the screen stops; what the receiver holds must be the picture on it, pixel for pixel.
    s.player->Pause();
    const size_t shown = s.player->shownIndex();
    if (!s.WaitForCanvas(frames[shown], 30s)) {
        r.error = "after playing, the canvas is not the last frame (" +
                  std::to_string(s.viewer->DifferingPixels(frames[shown])) + " pixels differ)";
        return r;
    }
    std::map<uint64_t, uint64_t> completed;  // capture time -> latest delivery
    const auto delivered = s.viewer->delivered();
    for (size_t i = deliveredBefore; i < delivered.size(); ++i) {
        const auto& d = delivered[i];
        if (!d.headerPresent || d.captureTimeUs < t0 || d.captureTimeUs >= t1) continue;
        auto& at = completed[d.captureTimeUs];
        at = std::max(at, d.deliveredUs);
    }
    for (const auto& [capture, at] : completed) r.latencies.push_back(double(at - capture) / 1000.0);
    r.deliveredFrames = completed.size();
    if (std::getenv("ORLITH_BENCH_TRACE")) {
        for (size_t i = deliveredBefore; i < delivered.size(); ++i) {
            const auto& d = delivered[i];
            if (!d.headerPresent || d.captureTimeUs < t0 || d.captureTimeUs >= t1) continue;
            std::fprintf(stderr,
                         "frame %u capture %+.1f ms: first piece %+.2f, delivered %+.2f ms, %u/%u tiles, %zu moves\n",
                         d.frameNumber, double(d.captureTimeUs - t0) / 1000.0,
                         (double(d.firstPieceUs) - double(d.captureTimeUs)) / 1000.0,
                         double(d.deliveredUs - d.captureTimeUs) / 1000.0, d.tiles, d.announcedCells, d.moves);
        }
    }
    r.ok = true;
    return r;
}

void Print(const Result& r, bool json, unsigned cores, unsigned allowed, double calibration, unsigned workers) {
    const double perSecond = r.windowSeconds > 0 ? 1.0 / r.windowSeconds : 0;
    const double p50 = Percentile(r.latencies, 50), p95 = Percentile(r.latencies, 95);
    const double maxLatency = r.latencies.empty() ? -1 : *std::max_element(r.latencies.begin(), r.latencies.end());
    if (json) {
        std::cout << "{\"scenario\":\"" << r.name << "\",\"ok\":" << (r.ok ? "true" : "false");
        if (!r.ok) std::cout << ",\"error\":\"" << r.error << "\"";
        std::cout << ",\"cores\":" << cores << ",\"coresAllowed\":" << allowed << ",\"loadAverage\":\"" << LoadAverage()
                  << "\""
                  << ",\"calibrationZstdMs\":" << Fixed(calibration, 3) << ",\"encoderWorkers\":" << workers
                  << ",\"seconds\":" << Fixed(r.windowSeconds, 3) << ",\"playedFrames\":" << r.playedFrames
                  << ",\"deliveredFrames\":" << r.deliveredFrames << ",\"skippedFrames\":" << r.skippedFrames
                  << ",\"framesSentPerSecond\":" << Fixed(double(r.batches) * perSecond, 1)
                  << ",\"bytesPerFrame\":" << (r.batches ? r.videoBytes / r.batches : 0) << ",\"cellsSent\":" << r.cells
                  << ",\"cacheHits\":" << r.cacheHits << ",\"cellsDeferred\":" << r.deferred
                  << ",\"cellsLost\":" << r.lost << ",\"hostCpuMsPerSecond\":" << Fixed(r.hostCpuMs * perSecond, 1)
                  << ",\"latencyP50Ms\":" << Fixed(p50, 2) << ",\"latencyP95Ms\":" << Fixed(p95, 2)
                  << ",\"latencyMaxMs\":" << Fixed(maxLatency, 2) << ",\"targetStartKbps\":" << r.targetStartBps / 1000
                  << ",\"targetKbps\":" << r.targetBps / 1000 << ",\"qualityLevel\":" << r.level << "}\n";
        return;
    }
    std::cout << r.name << ": ";
    if (!r.ok) {
        std::cout << "FAILED: " << r.error << "\n";
        return;
    }
    std::cout << r.playedFrames << " frames played in " << Fixed(r.windowSeconds, 2) << " s\n"
              << "  frames sent/s      " << Fixed(double(r.batches) * perSecond, 1) << " (" << r.deliveredFrames
              << " frames reached the canvas, " << r.skippedFrames << " played frames skipped by the loop)\n"
              << "  bytes/frame        " << (r.batches ? r.videoBytes / r.batches : 0) << "\n"
              << "  cells              " << r.cells << " sent, " << r.cacheHits << " cache hits, " << r.deferred
              << " deferred, " << r.lost << " lost\n"
              << "  host CPU           " << Fixed(r.hostCpuMs * perSecond, 1) << " ms per second\n"
              << "  capture-to-decoded p50 " << Fixed(p50, 2) << " ms, p95 " << Fixed(p95, 2) << " ms, max "
              << Fixed(maxLatency, 2) << " ms\n"
              << "  estimate           " << r.targetStartBps / 1000 << " kbps at the start, " << r.targetBps / 1000
              << " kbps at the end (quality level " << r.level << ")\n";
}

// The sequence forwards and then backwards (typed and deleted, scrolled down and up), so that it
// can play on without a jump back to its start. With scrollMoves every frame carries the 40-pixel
// move that made it from the one before.
std::vector<PlayerFrame> PingPong(const std::vector<PlayerFrame>& seq, bool scrollMoves) {
    std::vector<PlayerFrame> out(seq.begin(), seq.end());
    for (size_t i = seq.size() - 1; i-- > 1;) out.push_back(seq[i]);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i].moves.clear();
        if (!scrollMoves || i == 0) continue;
        const uint16_t w = uint16_t(out[i].width), h = uint16_t(out[i].height - 40);
        if (i < seq.size())
            out[i].moves = {{0, 40, 0, 0, w, h}};  // down the page: the content moves up
        else
            out[i].moves = {{0, 0, 0, 40, w, h}};
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--json") {
            args.json = true;
        } else if (a == "--seconds" && i + 1 < argc) {
            args.seconds = std::max(1.0, std::atof(argv[++i]));
        } else if (a == "--warmup" && i + 1 < argc) {
            args.warmupSeconds = std::max(0.0, std::atof(argv[++i]));
        } else if (a == "--workers" && i + 1 < argc) {
            args.workers = unsigned(std::clamp(std::atoi(argv[++i]), 1, 6));
        } else if (a == "--corpus" && i + 1 < argc) {
            args.corpus = argv[++i];
        } else {
            std::cerr << "usage: bench_host_session [--json] [--seconds S] [--warmup S] [--workers N] "
                         "[--corpus DIR]\n";
            return a == "--help" ? 0 : 2;
        }
    }
    if (!std::getenv("ORLITH_BENCH_IN_NETNS")) {
        setenv("ORLITH_BENCH_IN_NETNS", "1", 1);
        const std::string netns = std::string(ORLITH_SOURCE_DIR) + "/scripts/netns-run";
        char self[4096] = {};
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        std::vector<char*> argvNew{const_cast<char*>(netns.c_str()), n > 0 ? self : argv[0]};
        for (int i = 1; i < argc; ++i) argvNew.push_back(argv[i]);
        argvNew.push_back(nullptr);
        execv(netns.c_str(), argvNew.data());
        std::perror("bench_host_session: netns-run");
        return 1;
    }
    if (args.corpus.empty()) {
        const char* env = std::getenv("ORLITH_CORPUS");
        args.corpus = env && *env ? env : std::string(ORLITH_SOURCE_DIR) + "/../shared/corpus";
    }
    // The log file gets every line; standard output only what this program prints.
    std::fflush(stdout);
    const int results = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (results < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) {
        std::perror("bench_host_session: redirecting the log");
        return 1;
    }
    close(null);

    const unsigned cores = std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO(&set);
    const unsigned allowed = sched_getaffinity(0, sizeof set, &set) == 0 ? unsigned(CPU_COUNT(&set)) : cores;
    std::vector<PlayerFrame> typing, scroll;
    std::string error;
    if (!FramePlayer::LoadSequence(args.corpus + "/seq_typing", 0, typing, error) ||
        !FramePlayer::LoadSequence(args.corpus + "/seq_scroll", 0, scroll, error)) {
        std::cerr << "bench_host_session: " << error << "\n";
        return 1;
    }
    const double calibration = Calibration(args.corpus);
    const std::string loadBefore = LoadAverage();
    const auto typingFrames = PingPong(typing, false), scrollMoves = PingPong(scroll, true),
               scrollBlocks = PingPong(scroll, false);
    // The same runs with the estimate held at 8 Mbit/s or more (quality level 0, 60 fps): what the
    // send path does when the estimate does not throttle it.
    const Variant held{8'000'000, false};
    struct Scenario {
        std::string name;
        const std::vector<PlayerFrame>* frames;
        Variant variant;
    };
    const std::vector<Scenario> scenarios = {
        {"typing", &typingFrames, {}},
        {"typing, no tile cache", &typingFrames, {0, true}},
        {"scroll (moves)", &scrollMoves, {}},
        {"scroll (changed blocks)", &scrollBlocks, {}},
        {"typing, estimate held >= 8 Mbps", &typingFrames, held},
        {"scroll (moves), estimate held >= 8 Mbps", &scrollMoves, held},
        {"scroll (changed blocks), estimate held >= 8 Mbps", &scrollBlocks, held},
    };
    // ORLITH_BENCH_ONLY=text runs the scenarios whose name contains it.
    const char* only = std::getenv("ORLITH_BENCH_ONLY");
    std::vector<Result> runs;
    for (const auto& sc : scenarios) {
        if (only && sc.name.find(only) == std::string::npos) continue;
        runs.push_back(Run(sc.name, *sc.frames, args, sc.variant));
    }

    std::cout.flush();
    dup2(results, STDOUT_FILENO);
    close(results);
    if (!args.json) {
        std::cout << "bench_host_session: 1920x1080 corpus sequences at 60 fps, " << args.workers
                  << " encoder workers, " << cores << " cores (" << allowed
                  << " allowed), calibration zstd level 1 of mixed_ui_1 " << Fixed(calibration, 2)
                  << " ms, load average " << loadBefore << " before, " << LoadAverage() << " after\n";
    }
    bool ok = true;
    for (const auto& r : runs) {
        Print(r, args.json, cores, allowed, calibration, args.workers);
        ok = ok && r.ok;
    }
    std::cout.flush();
    return ok ? 0 : 1;
}
