#pragma once

#include <cstdint>
#include <limits>

namespace brelin {

// Send classes: 0 and 1 are never held back; video fragments, parity and lossless cells use 3;
// refinement of lossy cells uses 6, which only spends the upper half of the burst.
enum class PacerClass : int { Control = 0, Pointer = 1, Media = 3, Refinement = 6, Background = 7 };

// Token bucket refilled in whole 5 ms steps, holding at most 50 ms of data (at least 3000
// bytes). The capture thread alone uses it.
class Pacer {
public:
    static constexpr uint64_t kMinRateBps = 16'000;
    static constexpr uint64_t kInitialRateBps = 2'000'000;
    static constexpr uint64_t kStepUs = 5000;
    static constexpr double kStepSeconds = 0.005;
    static constexpr double kBurstSeconds = 0.05;
    static constexpr double kMinBurstBytes = 3000;
    static constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

    void SetRate(double bps, double factor);
    void Refill(uint64_t now);
    void Consume(double bytes);
    int64_t Available(int cls) const;
    int64_t Available(PacerClass cls) const { return Available(static_cast<int>(cls)); }

    double BurstLimit() const;
    uint64_t rate() const { return rate_; }
    double budget() const { return budget_; }

private:
    uint64_t rate_ = kInitialRateBps;
    double budget_ = 0;
    bool refilled_ = false;
    uint64_t lastRefill_ = 0;
};

}  // namespace brelin
