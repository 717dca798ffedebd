// The viewer session's receive path on the corpus.
//
// 1. Key frame: a full 1920 x 1080 frame of each of the heaviest corpus stills (the most Tavrel
//    bytes), handed to ViewerSession::HandleMessage message by message as a channel delivers them;
//    the time from the first message's arrival to the end-of-frame tile, after every cell was
//    decoded and painted into a canvas by the tile callback.
// 2. Scrolling: the real HostSession in a child process plays the scroll sequence at 60 frames per
//    second (forward and back, with the 40-pixel moves scripted, as a screen grabber that reports
//    moves sees it) to a ViewerSession in this process over a peer connection on 127.0.0.1; the
//    viewer's CPU time per second (this process, getrusage), the frames it delivered per second and
//    its glass-to-glass latency.
//
// bench_viewer [--json] [--repeat N] [--seconds S]
// Runs itself inside a loopback-only network namespace. Prints the core count and a calibration
// figure (single-threaded zstd level 1 of the heaviest still) beside the figures.

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Bytes.h"
#include "base/Clock.h"
#include "codec/CellGrid.h"
#include "codec/TavrelEncoder.h"
#include "codec/TavrelMessages.h"
#include "host/HostSession.h"
#include "host_media/FramePlayer.h"
#include "host_media/InputRecorder.h"
#include "transport/WireProtocol.h"
#include "viewer/ViewerSession.h"

using namespace brelin;
namespace fs = std::filesystem;

namespace {

std::string CorpusDir() {
    if (const char* v = std::getenv("ORLITH_CORPUS"); v && *v) return v;
    return ORLITH_DEFAULT_CORPUS;
}

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double CalibrationMs(const std::vector<uint8_t>& image) {
    std::vector<uint8_t> dst(ZSTD_compressBound(image.size()));
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        const uint64_t t = SteadyMicros();
        ZSTD_compressCCtx(cctx, dst.data(), dst.size(), image.data(), image.size(), 1);
        runs.push_back((SteadyMicros() - t) / 1000.0);
    }
    ZSTD_freeCCtx(cctx);
    return Median(runs);
}

std::vector<uint8_t> HelloFor(uint32_t w, uint32_t h) {
    HelloMessage hello;
    hello.capabilities = kHostCapabilities;
    hello.screenWidth = w;
    hello.screenHeight = h;
    return BuildHello(hello);
}

// ---- 1. Key frames ------------------------------------------------------------------------------

struct Still {
    std::string name;
    std::vector<uint8_t> pixels;
    std::vector<EncodedCell> cells;
    size_t bytes = 0;
};

constexpr size_t kCellsPerBatch = 64;

struct KeyFrameResult {
    std::string name;
    size_t bytes = 0;
    double medianMs = 0, maxMs = 0;
};

std::vector<KeyFrameResult> BenchKeyFrames(std::vector<Still>& stills, int repeat, std::vector<uint8_t>& heaviest) {
    const uint32_t w = 1920, h = 1080;
    const auto all = [&] {
        std::vector<uint32_t> c(CellGrid(w, h).cellCount());
        for (uint32_t i = 0; i < c.size(); ++i) c[i] = i;
        return c;
    }();
    TavrelEncoder encoder;
    encoder.Initialize(w, h);
    for (Still& s : stills) {
        encoder.EncodeCells(s.pixels.data(), all, s.cells, nullptr);
        for (const auto& c : s.cells) s.bytes += c.payload.size() + kTavrelCellWireOverhead;
    }
    std::sort(stills.begin(), stills.end(), [](const Still& a, const Still& b) { return a.bytes > b.bytes; });
    if (stills.size() > 3) stills.resize(3);
    heaviest = stills.front().pixels;

    auto viewer = std::make_shared<ViewerSession>();
    viewer->SetIceServers({{false, "127.0.0.1", 3478, "", ""}});
    std::vector<uint8_t> canvas(size_t{w} * h * 4);
    std::mutex m;
    std::condition_variable cv;
    uint64_t frameEnd = 0;
    uint64_t endMarkers = 0, waitedMarkers = 0;  // the end-of-frame marker that ends a measurement
    if (!viewer->Initialize({}, {}, {}, {}, {}, {})) return {};
    viewer->onTile = [&](std::span<const uint8_t> px, uint32_t x, uint32_t y, uint32_t tw, uint32_t th, uint32_t,
                         uint32_t, bool end) {
        if (end) {
            std::lock_guard<std::mutex> l(m);
            // (The callback runs inside the session's frame delivery: it must not call back into it.)
            if (++endMarkers == waitedMarkers) frameEnd = SteadyMicros();
            cv.notify_all();
            return;
        }
        for (uint32_t r = 0; r < th; ++r)
            std::memcpy(&canvas[(size_t{y + r} * w + x) * 4], px.data() + size_t{r} * tw * 4, size_t{tw} * 4);
    };
    viewer->HandleMessage(HelloFor(w, h));

    std::vector<KeyFrameResult> results;
    uint32_t frame = 0, sequence = 1;
    std::vector<uint8_t> batch;
    std::vector<std::vector<uint8_t>> messages;
    for (Still& s : stills) {
        std::vector<double> runs;
        for (int r = 0; r < repeat + 1; ++r) {
            // The host sends a desktop in batches the frame sequencer can complete within its wait;
            // here they follow each other without a pause.
            messages.clear();
            size_t batches = 0;
            for (size_t first = 0; first < s.cells.size(); first += kCellsPerBatch) {
                const size_t n = std::min(kCellsPerBatch, s.cells.size() - first);
                batch.clear();
                TavrelBatchHeader header;
                header.sequence = sequence++;
                header.frameNumber = ++frame;
                header.previousFrame = frame - 1;
                header.cellCount = static_cast<uint16_t>(n);
                header.captureTimeUs = SteadyMicros();
                BuildTavrelBatch(header, batch);
                messages.push_back(batch);
                for (size_t i = first; i < first + n; ++i) {
                    EncodedCell c = s.cells[i];
                    c.frameNumber = frame;
                    c.sequence = sequence++;
                    messages.emplace_back();
                    BuildTavrelCell(c, messages.back());
                }
                ++batches;
            }
            {
                std::lock_guard<std::mutex> l(m);
                frameEnd = 0;
                waitedMarkers = endMarkers + batches;
            }
            const uint64_t start = SteadyMicros();
            for (const auto& msg : messages) viewer->HandleMessage(msg);
            std::unique_lock<std::mutex> l(m);
            cv.wait_for(l, std::chrono::seconds(5), [&] { return frameEnd != 0; });
            if (r > 0 && frameEnd) runs.push_back((frameEnd - start) / 1000.0);  // the first one warms up
        }
        const bool exact = std::memcmp(canvas.data(), s.pixels.data(), canvas.size()) == 0;
        if (!exact) std::fprintf(stderr, "bench_viewer: the canvas differs from %s\n", s.name.c_str());
        results.push_back(
            {s.name, s.bytes, Median(runs), runs.empty() ? 0 : *std::max_element(runs.begin(), runs.end())});
    }
    viewer->Shutdown();
    return results;
}

// ---- 2. Scrolling against the host in a child process ---------------------------------------------

// Length-prefixed records over a socket pair: a type byte, a u32 length, the bytes.
bool WriteRecord(int fd, char type, const std::string& body) {
    std::string out(1, type);
    uint8_t len[4];
    StoreU32(len, static_cast<uint32_t>(body.size()));
    out.append(reinterpret_cast<const char*>(len), 4);
    out += body;
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ReadExact(int fd, void* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, static_cast<char*>(data) + done, size - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ReadRecord(int fd, char& type, std::string& body) {
    uint8_t head[5];
    if (!ReadExact(fd, head, 5)) return false;
    type = static_cast<char>(head[0]);
    const uint32_t len = LoadU32(head + 1);
    if (len > (16u << 20)) return false;
    body.resize(len);
    return len == 0 || ReadExact(fd, body.data(), len);
}

std::string Join(const std::string& a, const std::string& b) {
    return a + '\n' + b;
}
std::pair<std::string, std::string> Split(const std::string& s) {
    const size_t i = s.find('\n');
    return i == std::string::npos ? std::make_pair(s, std::string()) : std::make_pair(s.substr(0, i), s.substr(i + 1));
}

// Forward 0..29 with the scroll moves, then back 28..1 with the reverse moves, so that playing in
// a loop never jumps.
std::vector<PlayerFrame> ScrollFrames(const std::string& corpus) {
    std::vector<PlayerFrame> forward, frames;
    std::string error;
    if (!FramePlayer::LoadSequence(corpus + "/seq_scroll", 0, forward, error)) return {};
    for (size_t i = 0; i < forward.size(); ++i) {
        PlayerFrame f = forward[i];
        if (i > 0)
            f.moves = {MoveRect{0, 40, 0, 0, static_cast<uint16_t>(f.width), static_cast<uint16_t>(f.height - 40)}};
        frames.push_back(f);
    }
    for (size_t i = forward.size() - 1; i-- > 1;) {
        PlayerFrame f = forward[i];
        f.moves = {MoveRect{0, 0, 0, 40, static_cast<uint16_t>(f.width), static_cast<uint16_t>(f.height - 40)}};
        frames.push_back(f);
    }
    return frames;
}

// The child: one host session playing the scroll sequence, driven over fd.
int RunHost(int fd, const std::string& corpus) {
    FramePlayer::Options options;
    options.fps = 60;
    options.loop = true;
    auto frames = ScrollFrames(corpus);
    if (frames.empty()) return 2;
    auto player = std::make_shared<FramePlayer>(std::move(frames), options);
    HostSessionSettings settings;
    settings.frameSource = player;
    settings.inputSink = std::make_shared<InputRecorder>();
    settings.encoderWorkers = 4;
    HostSession host(settings);
    std::mutex writeMutex;
    auto send = [&](char type, const std::string& body) {
        std::lock_guard<std::mutex> l(writeMutex);
        WriteRecord(fd, type, body);
    };
    host.setIceServers({{false, "127.0.0.1", 3478, "", ""}});
    if (!host.Initialize([&](const std::string& type, const std::string& sdp) { send('D', Join(type, sdp)); },
                         [&](const std::string& c, const std::string& mid) { send('C', Join(c, mid)); }, {}))
        return 3;
    double cpuStart = 0;
    uint64_t wallStart = 0;
    for (;;) {
        char type = 0;
        std::string body;
        if (!ReadRecord(fd, type, body)) break;
        if (type == 'D') {
            auto [t, sdp] = Split(body);
            host.applyRemoteDescription(sdp, t);
        } else if (type == 'C') {
            auto [c, mid] = Split(body);
            host.addRemoteCandidate(c, mid);
        } else if (type == 'P') {
            player->Play();
        } else if (type == 'S') {
            cpuStart = CpuSeconds();
            wallStart = SteadyMicros();
        } else if (type == 'E') {
            const double seconds = (SteadyMicros() - wallStart) / 1e6;
            char text[128];
            std::snprintf(text, sizeof(text), "%.1f %llu", (CpuSeconds() - cpuStart) / seconds * 1000.0,
                          static_cast<unsigned long long>(host.counters().batches.load()));
            send('R', text);
        } else if (type == 'Q') {
            break;
        }
    }
    host.shutdown();
    return 0;
}

struct ScrollResult {
    bool ok = false;
    double seconds = 0;
    double viewerCpuMsPerSecond = 0;
    double hostCpuMsPerSecond = 0;
    double framesPerSecond = 0;
    double tilesPerSecond = 0;
    LatencyStats latency;
};

ScrollResult BenchScroll(int fd, double seconds) {
    ScrollResult result;
    auto viewer = std::make_shared<ViewerSession>();
    viewer->SetIceServers({{false, "127.0.0.1", 3478, "", ""}});
    std::mutex m;
    std::condition_variable cv;
    std::atomic<uint64_t> frames{0}, tiles{0};
    std::string report;
    std::mutex writeMutex;
    auto send = [&](char type, const std::string& body) {
        std::lock_guard<std::mutex> l(writeMutex);
        WriteRecord(fd, type, body);
    };
    viewer->Initialize([&](const std::string& type, const std::string& sdp) { send('D', Join(type, sdp)); },
                       [&](const std::string& c, const std::string& mid) { send('C', Join(c, mid)); }, {}, {}, {}, {});
    // A renderer would take the tiles; here they are only counted, so the figure is the session's.
    viewer->onTile = [&](std::span<const uint8_t>, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                         bool end) {
        if (end) {
            frames.fetch_add(1);
            cv.notify_all();
        } else {
            tiles.fetch_add(1);
        }
    };
    std::thread reader([&] {
        for (;;) {
            char type = 0;
            std::string body;
            if (!ReadRecord(fd, type, body)) break;
            if (type == 'D') {
                auto [t, sdp] = Split(body);
                viewer->SetRemoteDescription(sdp, t);
            } else if (type == 'C') {
                auto [c, mid] = Split(body);
                viewer->AddRemoteCandidate(c, mid);
            } else if (type == 'R') {
                std::lock_guard<std::mutex> l(m);
                report = body;
                cv.notify_all();
            }
        }
    });
    {
        // The first full frame (the connection is up and the host streams).
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::seconds(30), [&] { return frames.load() > 0 && viewer->desktopWidth() != 0; });
    }
    if (frames.load() > 0) {
        send('P', "");
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the first cycle settles
        const uint64_t f0 = frames.load(), t0 = tiles.load();
        const double cpu0 = CpuSeconds();
        const uint64_t wall0 = SteadyMicros();
        send('S', "");
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        send('E', "");
        const double wall = (SteadyMicros() - wall0) / 1e6;
        result.seconds = wall;
        result.viewerCpuMsPerSecond = (CpuSeconds() - cpu0) / wall * 1000.0;
        result.framesPerSecond = double(frames.load() - f0) / wall;
        result.tilesPerSecond = double(tiles.load() - t0) / wall;
        result.latency = viewer->latencyStats();
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::seconds(10), [&] { return !report.empty(); });
        result.hostCpuMsPerSecond = std::atof(report.c_str());
        result.ok = !report.empty();
    }
    send('Q', "");
    viewer->Shutdown();
    ::shutdown(fd, SHUT_RDWR);
    reader.join();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // Peer connections only inside a namespace that has nothing but loopback.
    if (!std::getenv("ORLITH_BENCH_IN_NETNS")) {
        setenv("ORLITH_BENCH_IN_NETNS", "1", 1);
        std::vector<char*> args{const_cast<char*>(ORLITH_SOURCE_DIR "/scripts/netns-run")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::perror("bench_viewer: netns-run");
        return 1;
    }
    bool json = false;
    int repeat = 7;
    double seconds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) json = true;
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::max(1.0, std::atof(argv[++i]));
    }
    const std::string corpus = CorpusDir();
    if (!fs::exists(corpus + "/seq_scroll")) {
        std::fprintf(stderr, "bench_viewer: no corpus at %s (set ORLITH_CORPUS)\n", corpus.c_str());
        return 1;
    }

    // The host child is forked first, before this process has any thread.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 1;
    const pid_t child = fork();
    if (child == 0) {
        ::close(fds[0]);
        _exit(RunHost(fds[1], corpus));
    }
    ::close(fds[1]);

    std::vector<Still> stills;
    for (const auto& e : fs::directory_iterator(corpus)) {
        if (e.path().extension() != ".png") continue;
        PlayerFrame f;
        std::string error;
        if (!FramePlayer::LoadPng(e.path().string(), f, error) || f.width != 1920 || f.height != 1080) continue;
        stills.push_back({e.path().stem().string(), *f.pixels, {}, 0});
    }
    std::vector<uint8_t> heaviest;
    const auto keyFrames = BenchKeyFrames(stills, repeat, heaviest);
    const double calibration = CalibrationMs(heaviest);
    const ScrollResult scroll = BenchScroll(fds[0], seconds);
    ::close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);

    const unsigned cores = std::thread::hardware_concurrency();
    if (json) {
        std::printf("{\"cores\": %u, \"calibration_zstd1_ms\": %.2f, \"key_frame\": [", cores, calibration);
        for (size_t i = 0; i < keyFrames.size(); ++i)
            std::printf("%s{\"image\": \"%s\", \"bytes\": %zu, \"median_ms\": %.2f, \"max_ms\": %.2f}", i ? ", " : "",
                        keyFrames[i].name.c_str(), keyFrames[i].bytes, keyFrames[i].medianMs, keyFrames[i].maxMs);
        std::printf(
            "], \"scroll_60fps\": {\"ok\": %s, \"seconds\": %.1f, \"viewer_cpu_ms_per_s\": %.1f, "
            "\"host_cpu_ms_per_s\": %.1f, \"frames_per_s\": %.1f, \"tiles_per_s\": %.0f, "
            "\"latency_avg_ms\": %.2f, \"latency_min_ms\": %.2f, \"latency_max_ms\": %.2f}}\n",
            scroll.ok ? "true" : "false", scroll.seconds, scroll.viewerCpuMsPerSecond, scroll.hostCpuMsPerSecond,
            scroll.framesPerSecond, scroll.tilesPerSecond, scroll.latency.averageMs, scroll.latency.minimumMs,
            scroll.latency.maximumMs);
    } else {
        std::printf("cores %u, calibration (zstd level 1 of %s, one thread): %.2f ms\n", cores,
                    keyFrames.empty() ? "-" : keyFrames[0].name.c_str(), calibration);
        std::printf("key frame 1920x1080, first message to last cell in the canvas (target <= 30 ms):\n");
        for (const auto& k : keyFrames)
            std::printf("  %-26s %8zu bytes  median %6.2f ms  max %6.2f ms\n", k.name.c_str(), k.bytes, k.medianMs,
                        k.maxMs);
        std::printf(
            "scroll at 60 fps for %.1f s%s: viewer CPU %.1f ms/s, host CPU %.1f ms/s, %.1f frames/s, %.0f "
            "tiles/s, latency avg %.2f ms (min %.2f, max %.2f)\n",
            scroll.seconds, scroll.ok ? "" : " (FAILED)", scroll.viewerCpuMsPerSecond, scroll.hostCpuMsPerSecond,
            scroll.framesPerSecond, scroll.tilesPerSecond, scroll.latency.averageMs, scroll.latency.minimumMs,
            scroll.latency.maximumMs);
    }
    return scroll.ok && !keyFrames.empty() ? 0 : 1;
}
