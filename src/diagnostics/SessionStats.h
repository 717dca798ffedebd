#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace brelin {

constexpr size_t kLatencyBuckets = 10001;  // 1-ms buckets 0..9999, then "10 s or more"

// The process-wide statistics record. Producers on any thread add to or store the counters with
// plain atomic operations (no locks on their paths); a writer thread turns them into per-second
// values once a second, keeps a snapshot for the session window's title and, when BRELIN_STATS
// asks for it, appends one JSON line per second to "stats_<role>_<pid>.jsonl" beside the executable.
class SessionStats {
public:
    struct Snapshot {
        double rxKbps = 0;
        double txKbps = 0;
        double fps = 0;
        double g2gP50 = -1;
        double g2gP95 = -1;
        double g2gP99 = -1;
    };

    static SessionStats& Get();

    void Start(const std::string& role);
    void Stop();
    void SetIceInfo(const std::string& local, const std::string& remote);
    void AddLatencySample(double milliseconds);
    Snapshot GetSnapshot();
    // Called on the writer thread after each one-second sample (the session window refreshes its
    // title from it). Must not call Start or Stop.
    void SetOnSampled(std::function<void()> callback);

    // Byte counters are indexed by the low four bits of the message type.
    void AddTxBytes(uint8_t type, uint64_t bytes) {
        txBytesByType[type & 15].fetch_add(bytes, std::memory_order_relaxed);
    }
    void AddRxBytes(uint8_t type, uint64_t bytes) {
        rxBytesByType[type & 15].fetch_add(bytes, std::memory_order_relaxed);
    }

    // Host
    std::atomic<uint64_t> captureTimeSumUs{0}, captureCount{0};
    std::atomic<uint64_t> encodeTimeSumUs{0}, encodeCount{0};
    std::atomic<uint64_t> hostFrames{0};
    std::atomic<uint64_t> tilesSent{0}, tilesDeferred{0}, tilesLost{0};
    std::array<std::atomic<uint64_t>, 16> txBytesByType{};
    std::atomic<uint64_t> bufferedBytes{0};        // last value, not reset
    std::atomic<uint64_t> estimatedBitrateBps{0};  // last value, not reset
    // Viewer
    std::array<std::atomic<uint64_t>, 16> rxBytesByType{};
    std::atomic<uint64_t> tilesReceived{0};
    std::atomic<uint64_t> decodeTimeSumUs{0}, decodeCount{0};
    std::atomic<uint64_t> uploadTimeSumUs{0}, uploadCount{0};
    std::atomic<uint64_t> presentTimeSumUs{0}, presentCount{0};
    std::atomic<uint64_t> viewerFrames{0};
    std::atomic<uint64_t> rttUs{0};     // last value, not reset
    std::atomic<uint64_t> minRttUs{0};  // last value, not reset
    std::array<std::atomic<uint32_t>, kLatencyBuckets> latencyHistogram{};

    SessionStats() = default;
    ~SessionStats();
    SessionStats(const SessionStats&) = delete;
    SessionStats& operator=(const SessionStats&) = delete;

    // One writer iteration with w seconds of interval: resets the counters, updates the snapshot
    // and returns the JSON line (without its line feed). Exposed for tests; the thread calls it.
    std::string SampleOnce(double intervalSeconds, int64_t unixMillis);

private:
    void WriterLoop();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::string role_;
    std::string iceLocal_ = "none";
    std::string iceRemote_ = "none";
    bool running_ = false;
    bool stop_ = false;
    std::FILE* file_ = nullptr;
    std::thread thread_;
    Snapshot snapshot_;
    std::function<void()> onSampled_;
};

}  // namespace brelin
