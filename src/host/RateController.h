#pragma once

#include <cstdint>

#include "host/TrendlineEstimator.h"

namespace brelin {

// The delay-based rate: multiplicative decrease to 85 % of what was delivered on overuse, then
// additive increase near the last known link capacity or multiplicative increase away from it,
// never more than 1.5 x the delivered rate plus 10 kbit/s.
class RateController {
public:
    enum class State : uint8_t { Hold = 0, Increase = 1, Decrease = 2 };

    static constexpr uint64_t kMinDecreaseIntervalUs = 200'000;
    static constexpr uint64_t kCapacityEstimateLifetimeUs = 1'000'000;
    static constexpr double kBeta = 0.85;
    static constexpr double kAdditiveBpsPerSecond = 64'000;
    static constexpr double kNearCapacityMaxGrowth = 1.08;
    static constexpr double kGrowthAfterDecrease = 1.6;
    static constexpr double kGrowthBeforeDecrease = 1.76;
    static constexpr double kCapacityResetFactor = 1.25;
    static constexpr double kAckedHeadroomFactor = 1.5;
    static constexpr double kAckedHeadroomBps = 10'000;

    RateController(double startBps, double minBps, double maxBps) : rate_(startBps), min_(minBps), max_(maxBps) {}

    // One estimator update with the detector signal, the acknowledged rate and the host time.
    // Returns the new delay-based rate.
    double Update(BandwidthUsage signal, uint64_t ackedBps, uint64_t now);

    double rate() const { return rate_; }
    State state() const { return state_; }
    double linkCapacity() const { return linkCapacity_; }
    bool decreasedOnce() const { return decreasedOnce_; }
    uint64_t lastDecrease() const { return lastDecrease_; }

private:
    double rate_;
    double min_;
    double max_;
    State state_ = State::Hold;
    bool updated_ = false;
    uint64_t lastUpdate_ = 0;
    uint64_t lastDecrease_ = 0;
    double linkCapacity_ = -1;
    bool decreasedOnce_ = false;
};

}  // namespace brelin
