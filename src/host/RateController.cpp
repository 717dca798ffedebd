#include "host/RateController.h"

#include <algorithm>
#include <cmath>

namespace brelin {

double RateController::Update(BandwidthUsage signal, uint64_t ackedBps, uint64_t now) {
    double power = 0;
    if (updated_) power = std::min(now > lastUpdate_ ? static_cast<double>(now - lastUpdate_) / 1e6 : 0.0, 1.0);
    updated_ = true;
    lastUpdate_ = now;

    switch (signal) {
        case BandwidthUsage::Overuse:
            state_ = State::Decrease;
            break;
        case BandwidthUsage::Underuse:
            state_ = State::Hold;
            break;
        case BandwidthUsage::Normal:
            if (state_ == State::Hold || state_ == State::Decrease) state_ = State::Increase;
            break;
    }

    const double acked = static_cast<double>(ackedBps);
    if (state_ == State::Decrease) {
        if (now - lastDecrease_ >= kMinDecreaseIntervalUs) {
            double base = acked > 0 ? acked : rate_;
            if (rate_ <= kBeta * base) base = rate_;
            rate_ = std::max(0.5 * rate_, kBeta * base);
            linkCapacity_ = acked > 0 ? acked : rate_;
            decreasedOnce_ = true;
            lastDecrease_ = now;
        }
        state_ = State::Hold;
    } else if (state_ == State::Increase && power > 0) {
        if (linkCapacity_ > 0 &&
            (acked > kCapacityResetFactor * linkCapacity_ || now - lastDecrease_ > kCapacityEstimateLifetimeUs))
            linkCapacity_ = -1;
        const double r = rate_;
        double candidate;
        if (linkCapacity_ > 0) {
            candidate = r + kAdditiveBpsPerSecond * power;
            if (candidate < kNearCapacityMaxGrowth * r)
                candidate = std::min(candidate, std::pow(kNearCapacityMaxGrowth, power) * r);
        } else {
            candidate = r * std::pow(decreasedOnce_ ? kGrowthAfterDecrease : kGrowthBeforeDecrease, power);
        }
        rate_ = std::max(r, std::min(candidate, kAckedHeadroomFactor * acked + kAckedHeadroomBps));
    }
    rate_ = std::clamp(rate_, min_, max_);
    return rate_;
}

}  // namespace brelin
