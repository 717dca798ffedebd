#include "host/BandwidthEstimator.h"

#include <algorithm>

namespace brelin {

BandwidthEstimator::BandwidthEstimator(const BandwidthEstimatorConfig& config)
    : config_(config),
      target_(config.startBps),
      rate_(config.startBps, config.minBps, config.maxBps),
      loss_(config.minBps, config.maxBps) {}

void BandwidthEstimator::AddToGroups(const FeedbackSample& s) {
    if (current_.valid) {
        if (s.sent < current_.firstSend) return;
        if (s.sent - current_.firstSend <= kGroupSpanUs) {
            current_.lastSend = std::max(current_.lastSend, s.sent);
            current_.lastArrival = std::max(current_.lastArrival, s.arrival);
            return;
        }
        if (previous_.valid && current_.lastArrival >= previous_.lastArrival) {
            const double sendDelta =
                static_cast<double>(static_cast<int64_t>(current_.lastSend - previous_.lastSend)) / 1000.0;
            const double arrivalDelta = static_cast<double>(current_.lastArrival - previous_.lastArrival) / 1000.0;
            const BandwidthUsage u = trendline_.Update(sendDelta, arrivalDelta, current_.lastArrival);
            // One overuse within a report stands, whatever later groups of the report say.
            if (signal_ != BandwidthUsage::Overuse) signal_ = u;
        }
        previous_ = current_;
    }
    current_ = Group{s.sent, s.sent, s.arrival, true};
}

void BandwidthEstimator::Update(std::span<const FeedbackSample> samples, uint64_t now) {
    if (samples.empty()) return;
    signal_ = BandwidthUsage::Normal;

    uint32_t lost = 0;
    for (const FeedbackSample& s : samples) {
        if (!s.received) {
            ++lost;
            continue;
        }
        window_.push_back(Acked{s.arrival, s.size});
        windowBytes_ += s.size;
        highestArrival_ = std::max(highestArrival_, s.arrival);
        while (window_.size() > 1 &&
               (highestArrival_ - window_.front().arrival > kAckWindowUs || window_.size() > kMaxAckWindowEntries)) {
            windowBytes_ -= window_.front().size;
            window_.pop_front();
        }
        AddToGroups(s);
    }

    if (window_.size() >= 2) {
        uint64_t lo = window_.front().arrival, hi = lo;
        for (const Acked& a : window_) {
            lo = std::min(lo, a.arrival);
            hi = std::max(hi, a.arrival);
        }
        const uint64_t bytes = windowBytes_ - window_.front().size;
        acked_ = bytes * 8'000'000 / std::max(hi - lo, kMinAckSpanUs);
    }

    const double delayRate = rate_.Update(signal_, acked_, now);
    const double lossRate = loss_.Update(static_cast<uint32_t>(samples.size()), lost, target_, now);
    target_ = std::clamp(std::min(lossRate, delayRate), config_.minBps, config_.maxBps);
}

}  // namespace brelin
