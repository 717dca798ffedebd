#include "diagnostics/SessionStats.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/Text.h"
#include "diagnostics/Latency.h"

namespace brelin {
namespace {

constexpr const char* kTag = "SessionStats";

uint64_t Take(std::atomic<uint64_t>& c) {
    return c.exchange(0, std::memory_order_relaxed);
}

double Average(uint64_t sum, uint64_t count) {
    return count == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(count) / 1000.0;
}

void AppendByteMap(std::ostringstream& out, const std::array<uint64_t, 16>& bytes) {
    out << '{';
    bool first = true;
    for (size_t type = 0; type < bytes.size(); ++type) {
        if (bytes[type] == 0) continue;
        if (!first) out << ',';
        first = false;
        out << '"' << type << "\":" << bytes[type];
    }
    out << '}';
}

}  // namespace

SessionStats& SessionStats::Get() {
    static SessionStats stats;
    return stats;
}

SessionStats::~SessionStats() {
    Stop();
}

void SessionStats::Start(const std::string& role) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return;
    running_ = true;
    stop_ = false;
    role_ = role;

    const char* wanted = std::getenv("BRELIN_STATS");
    if (wanted && std::strcmp(wanted, "0") != 0) {
        std::string path =
            JoinPath(ExecutableDir(), "stats_" + role + "_" + std::to_string(static_cast<long>(getpid())) + ".jsonl");
        file_ = std::fopen(path.c_str(), "a");
        if (file_) {
            std::ostringstream ss;
            ss << "Writing 1 Hz stats to " << path;
            Log(Info, kTag, ss.str());
        }
    }
    thread_ = std::thread([this] { WriterLoop(); });
}

void SessionStats::Stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return;
        stop_ = true;
        thread = std::move(thread_);
    }
    cv_.notify_all();
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

void SessionStats::SetIceInfo(const std::string& local, const std::string& remote) {
    std::lock_guard<std::mutex> lock(mutex_);
    iceLocal_ = local;
    iceRemote_ = remote;
}

void SessionStats::AddLatencySample(double milliseconds) {
    size_t bucket;
    if (!(milliseconds > 0))  // negatives and NaN
        bucket = 0;
    else if (milliseconds >= 10000.0)
        bucket = kLatencyBuckets - 1;
    else
        bucket = static_cast<size_t>(milliseconds);
    latencyHistogram[bucket].fetch_add(1, std::memory_order_relaxed);
}

void SessionStats::SetOnSampled(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    onSampled_ = std::move(callback);
}

SessionStats::Snapshot SessionStats::GetSnapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshot_;
}

void SessionStats::WriterLoop() {
    auto previous = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            cv_.wait_until(lock, until, [this] { return stop_; });
            if (stop_) return;
        }
        auto now = std::chrono::steady_clock::now();
        double w = std::chrono::duration<double>(now - previous).count();
        previous = now;
        if (w <= 0) w = 1;
        std::string line = SampleOnce(w, UnixMillis());
        std::function<void()> sampled;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (file_) {
                line += '\n';
                std::fwrite(line.data(), 1, line.size(), file_);
                std::fflush(file_);
            }
            sampled = onSampled_;
        }
        if (sampled) sampled();
    }
}

std::string SessionStats::SampleOnce(double w, int64_t unixMillis) {
    const uint64_t captureSum = Take(captureTimeSumUs), captureN = Take(captureCount);
    const uint64_t encodeSum = Take(encodeTimeSumUs), encodeN = Take(encodeCount);
    const uint64_t frames = Take(hostFrames);
    const uint64_t sent = Take(tilesSent), deferred = Take(tilesDeferred), lost = Take(tilesLost);
    std::array<uint64_t, 16> tx{}, rx{};
    for (size_t i = 0; i < 16; ++i) {
        tx[i] = Take(txBytesByType[i]);
        rx[i] = Take(rxBytesByType[i]);
    }
    const uint64_t received = Take(tilesReceived);
    const uint64_t decodeSum = Take(decodeTimeSumUs), decodeN = Take(decodeCount);
    const uint64_t uploadSum = Take(uploadTimeSumUs), uploadN = Take(uploadCount);
    const uint64_t presentSum = Take(presentTimeSumUs), presentN = Take(presentCount);
    const uint64_t shown = Take(viewerFrames);
    std::vector<uint32_t> histogram(kLatencyBuckets);
    for (size_t i = 0; i < kLatencyBuckets; ++i)
        histogram[i] = latencyHistogram[i].exchange(0, std::memory_order_relaxed);
    const uint64_t buffered = bufferedBytes.load(std::memory_order_relaxed);
    const uint64_t bitrate = estimatedBitrateBps.load(std::memory_order_relaxed);
    const uint64_t rtt = rttUs.load(std::memory_order_relaxed);
    const uint64_t rttMin = minRttUs.load(std::memory_order_relaxed);

    const double p50 = Percentile(histogram, 0.5);
    const double p95 = Percentile(histogram, 0.95);
    const double p99 = Percentile(histogram, 0.99);
    uint64_t rxTotal = 0, txTotal = 0;
    for (size_t i = 0; i < 16; ++i) {
        rxTotal += rx[i];
        txTotal += tx[i];
    }
    const double hostFps = static_cast<double>(frames) / w;
    const double viewerFps = static_cast<double>(shown) / w;

    std::string role, local, remote;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        snapshot_.rxKbps = static_cast<double>(rxTotal) * 8 / 1000 / w;
        snapshot_.txKbps = static_cast<double>(txTotal) * 8 / 1000 / w;
        snapshot_.fps = shown > 0 ? viewerFps : hostFps;
        snapshot_.g2gP50 = p50;
        snapshot_.g2gP95 = p95;
        snapshot_.g2gP99 = p99;
        role = role_;
        local = iceLocal_;
        remote = iceRemote_;
    }

    // The ICE texts come from the remote peer's candidates, so every string is escaped.
    std::ostringstream out;
    out << std::fixed << std::setprecision(3);
    out << "{\"t_ms\":" << unixMillis << ",\"role\":" << JsonQuote(role) << ",\"ice\":{\"local\":" << JsonQuote(local)
        << ",\"remote\":" << JsonQuote(remote) << "}";
    out << ",\"host\":{\"capture_ms\":" << Average(captureSum, captureN)
        << ",\"encode_ms\":" << Average(encodeSum, encodeN) << ",\"fps\":" << hostFps << ",\"tiles_sent\":" << sent
        << ",\"tiles_deferred\":" << deferred << ",\"tiles_lost\":" << lost << ",\"buffered_bytes\":" << buffered
        << ",\"est_bitrate_bps\":" << bitrate << ",\"tx_bytes_by_type\":";
    AppendByteMap(out, tx);
    out << "},\"viewer\":{\"decode_ms\":" << Average(decodeSum, decodeN)
        << ",\"upload_ms\":" << Average(uploadSum, uploadN) << ",\"present_ms\":" << Average(presentSum, presentN)
        << ",\"fps\":" << viewerFps << ",\"tiles_rx\":" << received
        << ",\"rtt_ms\":" << static_cast<double>(rtt) / 1000.0
        << ",\"rtt_min_ms\":" << static_cast<double>(rttMin) / 1000.0 << ",\"g2g_p50_ms\":" << p50
        << ",\"g2g_p95_ms\":" << p95 << ",\"g2g_p99_ms\":" << p99 << ",\"rx_bytes_by_type\":";
    AppendByteMap(out, rx);
    out << "}}";
    return out.str();
}

}  // namespace brelin
