#pragma once

#include <cstdint>
#include <deque>
#include <span>

#include "host/LossBasedController.h"
#include "host/RateController.h"
#include "host/TrendlineEstimator.h"

namespace brelin {

// One message of a feedback report that the history still held as pending.
struct FeedbackSample {
    uint32_t sequence = 0;
    uint32_t size = 0;
    uint64_t sent = 0;     // host clock, us
    uint64_t arrival = 0;  // viewer clock, us; 0 when not received
    bool received = false;
};

struct BandwidthEstimatorConfig {
    double startBps = 1'000'000;
    double minBps = 50'000;
    double maxBps = 100'000'000;
};

// Delay- and loss-based estimate of what the path carries. Fed once per feedback report with the
// report's samples in report order; the target is the lower of the delay-based and loss-based
// rates. Not thread-safe (the owner holds the feedback lock).
class BandwidthEstimator {
public:
    static constexpr uint64_t kAckWindowUs = 500'000;
    static constexpr uint64_t kMinAckSpanUs = 100'000;
    // The window is trimmed by arrival time, which the viewer reports; a viewer reporting the same
    // arrival time forever would otherwise grow it without end. Half a second at 100 Mbit/s of
    // 1 KB messages is about 6 000 entries, so the cap never bites on honest reports.
    static constexpr size_t kMaxAckWindowEntries = 65'536;
    static constexpr uint64_t kGroupSpanUs = 5000;

    explicit BandwidthEstimator(const BandwidthEstimatorConfig& config = {});

    // Does nothing without samples.
    void Update(std::span<const FeedbackSample> samples, uint64_t now);

    double target() const { return target_; }
    uint64_t ackedBps() const { return acked_; }
    double lossFraction() const { return loss_.lossFraction(); }
    BandwidthUsage signal() const { return signal_; }
    const TrendlineEstimator& trendline() const { return trendline_; }
    const RateController& rateController() const { return rate_; }
    const LossBasedController& lossController() const { return loss_; }
    const BandwidthEstimatorConfig& config() const { return config_; }

private:
    struct Group {
        uint64_t firstSend = 0;
        uint64_t lastSend = 0;
        uint64_t lastArrival = 0;
        bool valid = false;
    };
    struct Acked {
        uint64_t arrival;
        uint32_t size;
    };

    void AddToGroups(const FeedbackSample& s);

    BandwidthEstimatorConfig config_;
    double target_;
    uint64_t acked_ = 0;
    BandwidthUsage signal_ = BandwidthUsage::Normal;
    std::deque<Acked> window_;
    uint64_t windowBytes_ = 0;
    uint64_t highestArrival_ = 0;
    Group current_;
    Group previous_;
    TrendlineEstimator trendline_;
    RateController rate_;
    LossBasedController loss_;
};

}  // namespace brelin
