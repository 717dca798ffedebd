#include "diagnostics/Latency.h"

#include <cmath>
#include <sstream>

#include "base/Clock.h"
#include "base/Log.h"
#include "diagnostics/SessionStats.h"

namespace brelin {

void RecordFrameLatency(LatencyStats& stats, uint64_t captureTimestampUs, LatencyVariant variant, int64_t clockOffsetUs,
                        bool barcodeBench, std::optional<uint64_t> nowUs,
                        const std::function<void(const LatencyStats&)>& onLatency) {
    stats.samples += 1;
    const int64_t now = static_cast<int64_t>(nowUs ? *nowUs : SteadyMicros());
    const int64_t t = static_cast<int64_t>(captureTimestampUs) + clockOffsetUs;
    const double latency = now < t ? 0.0 : static_cast<double>(now - t) / 1000.0;

    stats.lastMs = latency;
    stats.averageMs = stats.averageMs == 0.0 ? latency : 0.95 * stats.averageMs + 0.05 * latency;
    if (latency < stats.minimumMs) stats.minimumMs = latency;
    if (latency > stats.maximumMs) stats.maximumMs = latency;

    if (!barcodeBench && clockOffsetUs != 0) SessionStats::Get().AddLatencySample(latency);

    const bool video = variant == LatencyVariant::VideoFrame;
    const uint64_t every = video ? 15 : 30;
    if (stats.samples < 6 || stats.samples % every == 0) {
        std::ostringstream ss;
        ss << (video ? "[GLASS-TO-GLASS LATENCY] Frame #" : "[GLASS-TO-GLASS LATENCY] Tavrel Frame #") << stats.samples
           << " | Latency: " << stats.lastMs << " ms | Avg: " << stats.averageMs << " ms | Min: " << stats.minimumMs
           << " ms | Max: " << stats.maximumMs << " ms | RTT: " << stats.roundTripMs << " ms";
        Log(Info, "ViewerSession", ss.str());
    }
    if (!video && onLatency) onLatency(stats);
}

double Percentile(std::span<const uint32_t> counters, double q) {
    uint64_t total = 0;
    for (uint32_t c : counters) total += c;
    if (total == 0) return -1;
    double r = std::ceil(static_cast<double>(total) * q - 1e-9);
    uint64_t rank = r < 1 ? 1 : static_cast<uint64_t>(r);
    if (rank > total) rank = total;
    uint64_t running = 0;
    for (size_t i = 0; i < counters.size(); ++i) {
        running += counters[i];
        if (running >= rank) return static_cast<double>(i);
    }
    return static_cast<double>(counters.size() - 1);
}

}  // namespace brelin
