#pragma once

#include <cstdint>

namespace brelin {

// The loss-based rate: above 10 % loss it backs off by half the loss fraction of the target;
// below 2 % it grows by 1.5x per second up to the maximum; in between it holds. Judged over at
// least 20 messages at a time.
class LossBasedController {
public:
    static constexpr uint32_t kMinMessages = 20;
    static constexpr double kHighLoss = 0.10;
    static constexpr double kLowLoss = 0.02;
    static constexpr double kGrowthPerSecond = 1.5;

    LossBasedController(double minBps, double maxBps) : rate_(maxBps), min_(minBps), max_(maxBps) {}

    // Counts one report's samples; when 20 or more are counted, judges them against the current
    // target and starts counting afresh. Returns the loss-based rate.
    double Update(uint32_t samples, uint32_t lost, double targetBps, uint64_t now);

    double rate() const { return rate_; }
    double lossFraction() const { return fraction_; }
    uint32_t counted() const { return counted_; }

private:
    double rate_;
    double min_;
    double max_;
    uint32_t counted_ = 0;
    uint32_t lost_ = 0;
    bool updated_ = false;
    uint64_t lastUpdate_ = 0;
    double fraction_ = 0;
};

}  // namespace brelin
