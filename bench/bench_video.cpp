// The H.264 encoder on the corpus's video-like sequence (seq_video, played forward and back):
// time per encoded picture at 1920 x 1080 and 1280 x 720 with one and four threads, and bytes per
// picture at 2 and 8 Mbit/s. 1280 x 720 is encoded from the 1080p pictures, as the video layer does
// at a reduced scale, so its time includes the scaling. The BGRA to I420 conversion and the scaling
// are also timed alone.
//
// bench_video [--json] [--frames N]
// Prints the core count and a calibration figure (single-threaded zstd level 1 of the first
// picture) beside the figures, and the process CPU time per P picture (all encoder threads), which
// shows how much of the wall time a busy machine took away.

#include <time.h>
#include <zstd.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <QImage>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host_media/I420Conversion.h"
#include "host_media/OpenH264Encoder.h"

using namespace brelin;
namespace fs = std::filesystem;

namespace {

struct Bgra {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> px;
};

std::string CorpusDir() {
    if (const char* v = std::getenv("ORLITH_CORPUS"); v && *v) return v;
    return ORLITH_DEFAULT_CORPUS;
}

std::vector<Bgra> LoadSequence(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".png") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<Bgra> out;
    for (const auto& f : files) {
        QImage q;
        if (!q.load(QString::fromStdString(f.string()))) continue;
        q = q.convertToFormat(QImage::Format_RGB32);
        Bgra b;
        b.w = static_cast<uint32_t>(q.width());
        b.h = static_cast<uint32_t>(q.height());
        b.px.resize(size_t{b.w} * b.h * 4);
        for (uint32_t y = 0; y < b.h; ++y)
            std::memcpy(&b.px[size_t{y} * b.w * 4], q.constScanLine(int(y)), size_t{b.w} * 4);
        out.push_back(std::move(b));
    }
    return out;
}

double Ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// CPU time of the whole process (every encoder thread), ms.
double ProcessCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size() - 1) + 0.5))];
}

double CalibrationMs(const Bgra& b) {
    std::vector<uint8_t> dst(ZSTD_compressBound(b.px.size()));
    ZSTD_CCtx* c = ZSTD_createCCtx();
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        ZSTD_compressCCtx(c, dst.data(), dst.size(), b.px.data(), b.px.size(), 1);
        best = std::min(best, Ms(t0, std::chrono::steady_clock::now()));
    }
    ZSTD_freeCCtx(c);
    return best;
}

struct Result {
    uint32_t width = 0, height = 0;
    unsigned threads = 0;
    uint32_t bitRate = 0;
    int frames = 0;
    double idrMs = 0, pMeanMs = 0, pP50Ms = 0, pP95Ms = 0, pMaxMs = 0, pCpuMs = 0;
    double idrBytes = 0, pMeanBytes = 0, targetBytes = 0;
};

Result Run(const std::vector<Bgra>& seq, uint32_t ew, uint32_t eh, unsigned threads, uint32_t bitRate, int frames) {
    Result r;
    r.width = ew;
    r.height = eh;
    r.threads = threads;
    r.bitRate = bitRate;
    r.frames = frames;
    r.targetBytes = double(bitRate) / 8.0 / 30.0;
    OpenH264Encoder enc(OpenH264Encoder::Options{threads, {}});
    const uint32_t w = seq[0].w, h = seq[0].h;
    if (!enc.Initialize(w, h, 30, bitRate, ew, eh, false)) return r;
    const int n = static_cast<int>(seq.size());
    const int period = std::max(1, 2 * (n - 1));
    std::vector<double> pMs;
    double pBytes = 0, pCpu = 0;
    std::vector<EncodedVideoFrame> out;
    for (int i = 0; i < frames; ++i) {
        const int k = i % period < n ? i % period : period - i % period;
        out.clear();
        const double c0 = ProcessCpuMs();
        const auto t0 = std::chrono::steady_clock::now();
        enc.Encode(seq[size_t(k)].px.data(), w, h, uint64_t(i) * 33'333, out, {});
        const double ms = Ms(t0, std::chrono::steady_clock::now());
        const double cpu = ProcessCpuMs() - c0;
        if (out.empty()) continue;
        if (out[0].key) {
            r.idrMs = ms;
            r.idrBytes = double(out[0].bytes.size());
        } else {
            pMs.push_back(ms);
            pCpu += cpu;
            pBytes += double(out[0].bytes.size());
        }
    }
    if (!pMs.empty()) {
        double sum = 0;
        for (double m : pMs) sum += m;
        r.pMeanMs = sum / double(pMs.size());
        r.pP50Ms = Percentile(pMs, 0.5);
        r.pP95Ms = Percentile(pMs, 0.95);
        r.pMaxMs = *std::max_element(pMs.begin(), pMs.end());
        r.pMeanBytes = pBytes / double(pMs.size());
        r.pCpuMs = pCpu / double(pMs.size());
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    int frames = 120;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0)
            json = true;
        else if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc)
            frames = std::max(2, std::atoi(argv[++i]));
    }
    const fs::path dir = fs::path(CorpusDir()) / "seq_video";
    const std::vector<Bgra> seq = LoadSequence(dir);
    if (seq.empty()) {
        std::fprintf(stderr, "bench_video: no sequence at %s (set ORLITH_CORPUS)\n", dir.c_str());
        return 1;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    const double calibration = CalibrationMs(seq[0]);

    // The conversion and the scaling alone, best of 20.
    const uint32_t w = seq[0].w, h = seq[0].h;
    std::vector<uint8_t> i420(size_t{w} * h * 3 / 2);
    double convertMs = 1e9;
    for (int i = 0; i < 20; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        ConvertBgraToI420(
            seq[size_t(i) % seq.size()].px.data(), size_t{w} * 4, w, h,
            I420Planes{i420.data(), i420.data() + size_t{w} * h, i420.data() + size_t{w} * h * 5 / 4, w, w / 2});
        convertMs = std::min(convertMs, Ms(t0, std::chrono::steady_clock::now()));
    }

    // I420 1080p to 720p with the scaler the encoder uses.
    double scaleMs = 1e9;
    {
        std::vector<uint8_t> small(1280 * 720 * 3 / 2);
        SwsContext* sws = sws_getContext(int(w), int(h), AV_PIX_FMT_YUV420P, 1280, 720, AV_PIX_FMT_YUV420P,
                                         SWS_BILINEAR, nullptr, nullptr, nullptr);
        const uint8_t* sp[3] = {i420.data(), i420.data() + size_t{w} * h, i420.data() + size_t{w} * h * 5 / 4};
        const int ss[3] = {int(w), int(w / 2), int(w / 2)};
        uint8_t* dp[3] = {small.data(), small.data() + 1280 * 720, small.data() + 1280 * 720 * 5 / 4};
        const int ds[3] = {1280, 640, 640};
        for (int i = 0; sws && i < 20; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            sws_scale(sws, sp, ss, 0, int(h), dp, ds);
            scaleMs = std::min(scaleMs, Ms(t0, std::chrono::steady_clock::now()));
        }
        sws_freeContext(sws);
    }

    std::vector<Result> results;
    for (auto [ew, eh] : {std::pair<uint32_t, uint32_t>{1920, 1080}, {1280, 720}})
        for (unsigned threads : {1u, 4u})
            for (uint32_t rate : {2'000'000u, 8'000'000u}) results.push_back(Run(seq, ew, eh, threads, rate, frames));

    if (json) {
        std::printf(
            "{\"bench\":\"video\",\"cores\":%u,\"calibration_zstd1_ms\":%.3f,\"convert_bgra_i420_1080p_ms\":%.3f,"
            "\"scale_i420_1080p_to_720p_ms\":%.3f,\"sequence\":\"seq_video\",\"frames\":%d}\n",
            cores, calibration, convertMs, scaleMs, frames);
        for (const Result& r : results)
            std::printf(
                "{\"width\":%u,\"height\":%u,\"threads\":%u,\"bitrate_bps\":%u,\"idr_ms\":%.2f,\"p_mean_ms\":%.2f,"
                "\"p_p50_ms\":%.2f,\"p_p95_ms\":%.2f,\"p_max_ms\":%.2f,\"p_cpu_ms\":%.2f,\"idr_bytes\":%.0f,"
                "\"p_mean_bytes\":%.0f,"
                "\"target_bytes_per_frame\":%.0f}\n",
                r.width, r.height, r.threads, r.bitRate, r.idrMs, r.pMeanMs, r.pP50Ms, r.pP95Ms, r.pMaxMs, r.pCpuMs,
                r.idrBytes, r.pMeanBytes, r.targetBytes);
    } else {
        std::printf(
            "cores %u, calibration (zstd level 1 of one picture) %.3f ms, BGRA to I420 at 1080p %.3f ms, "
            "I420 1080p to 720p %.3f ms\n",
            cores, calibration, convertMs, scaleMs);
        std::printf("%-10s %7s %6s %8s %9s %8s %8s %8s %8s %10s %10s %10s\n", "size", "threads", "Mbit/s", "idr_ms",
                    "p_mean_ms", "p_p50", "p_p95", "p_max", "p_cpu", "idr_bytes", "p_bytes", "target_B");
        for (const Result& r : results)
            std::printf("%4ux%-5u %7u %6.0f %8.2f %9.2f %8.2f %8.2f %8.2f %8.2f %10.0f %10.0f %10.0f\n", r.width,
                        r.height, r.threads, r.bitRate / 1e6, r.idrMs, r.pMeanMs, r.pP50Ms, r.pP95Ms, r.pMaxMs,
                        r.pCpuMs, r.idrBytes, r.pMeanBytes, r.targetBytes);
    }
    return 0;
}
