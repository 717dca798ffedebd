#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace brelin {

// Glass-to-glass latency of one viewer session, in milliseconds.
struct LatencyStats {
    double lastMs = 0;
    double averageMs = 0;
    double minimumMs = 9999.0;
    double maximumMs = 0;
    double roundTripMs = 0;
    uint64_t samples = 0;
};

// Which kind of frame a sample comes from; it decides the log text and rate.
enum class LatencyVariant { VideoFrame, Tavrel };

// One frame sample. captureTimestampUs is the host's steady clock; clockOffsetUs maps it into the
// viewer's clock (0 until the first Pong, and then no sample reaches the histogram). nowUs is the
// viewer's steady clock (taken here when not given). In barcode bench mode the histogram is fed
// from the barcode instead. The Tavrel variant calls onLatency with the updated record.
void RecordFrameLatency(LatencyStats& stats, uint64_t captureTimestampUs, LatencyVariant variant, int64_t clockOffsetUs,
                        bool barcodeBench, std::optional<uint64_t> nowUs = std::nullopt,
                        const std::function<void(const LatencyStats&)>& onLatency = {});

// The smallest bucket index at which the running count reaches ceil(total * q); -1 without samples.
double Percentile(std::span<const uint32_t> counters, double q);

}  // namespace brelin
