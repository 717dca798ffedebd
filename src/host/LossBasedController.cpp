#include "host/LossBasedController.h"

#include <algorithm>
#include <cmath>

namespace brelin {

double LossBasedController::Update(uint32_t samples, uint32_t lost, double targetBps, uint64_t now) {
    counted_ += samples;
    lost_ += lost;
    if (counted_ < kMinMessages) return rate_;

    fraction_ = static_cast<double>(lost_) / static_cast<double>(counted_);
    double dt = 0;
    if (updated_) dt = std::min(now > lastUpdate_ ? static_cast<double>(now - lastUpdate_) / 1e6 : 0.0, 1.0);
    updated_ = true;
    lastUpdate_ = now;

    if (fraction_ > kHighLoss)
        rate_ = std::max((1 - 0.5 * fraction_) * targetBps, min_);
    else if (fraction_ < kLowLoss)
        rate_ = std::min(max_, std::pow(kGrowthPerSecond, dt) * rate_);
    counted_ = 0;
    lost_ = 0;
    return rate_;
}

}  // namespace brelin
