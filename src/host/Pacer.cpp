#include "host/Pacer.h"

#include <algorithm>

namespace brelin {

double Pacer::BurstLimit() const {
    return std::max(static_cast<double>(rate_) / 8 * kBurstSeconds, kMinBurstBytes);
}

void Pacer::SetRate(double bps, double factor) {
    rate_ = std::max(kMinRateBps, static_cast<uint64_t>(std::max(bps * factor, 0.0)));
}

void Pacer::Refill(uint64_t now) {
    if (!refilled_) {
        refilled_ = true;
        budget_ = BurstLimit();
        lastRefill_ = now;
        return;
    }
    if (now <= lastRefill_) return;
    const uint64_t steps = (now - lastRefill_) / kStepUs;
    if (steps == 0) return;
    lastRefill_ += steps * kStepUs;
    budget_ =
        std::min(budget_ + static_cast<double>(steps) * static_cast<double>(rate_) / 8 * kStepSeconds, BurstLimit());
}

void Pacer::Consume(double bytes) {
    budget_ = std::max(budget_ - bytes, -BurstLimit());
}

int64_t Pacer::Available(int cls) const {
    switch (cls) {
        case 0:
        case 1:
            return kUnlimited;
        case 6:
        case 7:
            return static_cast<int64_t>(std::max(0.0, budget_ - 0.5 * BurstLimit()));
        default:
            return std::max<int64_t>(0, static_cast<int64_t>(budget_));
    }
}

}  // namespace brelin
