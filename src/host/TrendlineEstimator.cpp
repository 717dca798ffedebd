#include "host/TrendlineEstimator.h"

#include <algorithm>
#include <cmath>

namespace brelin {

double TrendlineEstimator::Slope(const std::deque<Point>& points) {
    if (points.empty()) return 0;
    double sx = 0, sy = 0;
    for (const Point& p : points) {
        sx += p.x;
        sy += p.y;
    }
    const double mx = sx / static_cast<double>(points.size());
    const double my = sy / static_cast<double>(points.size());
    double num = 0, den = 0;
    for (const Point& p : points) {
        num += (p.x - mx) * (p.y - my);
        den += (p.x - mx) * (p.x - mx);
    }
    return den == 0 ? 0 : num / den;
}

BandwidthUsage TrendlineEstimator::Update(double sendDeltaMs, double arrivalDeltaMs, uint64_t arrivalUs) {
    numDeltas_ = std::min(numDeltas_ + 1, kMaxDeltas);
    if (!started_) {
        started_ = true;
        firstArrival_ = arrivalUs;
        lastThresholdUpdate_ = arrivalUs;
    }

    accumulated_ += arrivalDeltaMs - sendDeltaMs;
    smoothed_ = kSmoothing * smoothed_ + (1 - kSmoothing) * accumulated_;
    // A group that arrived before an unfed predecessor can precede the first arrival: keep the sign.
    points_.push_back(Point{static_cast<double>(static_cast<int64_t>(arrivalUs - firstArrival_)) / 1000.0, smoothed_});
    if (points_.size() > kWindowPoints) points_.pop_front();
    slope_ = points_.size() == kWindowPoints ? Slope(points_) : 0;
    const double trend = std::min(numDeltas_, kTrendDeltaCap) * slope_ * kTrendGain;

    BandwidthUsage signal = BandwidthUsage::Normal;
    if (numDeltas_ >= 2) {
        if (trend > threshold_) {
            timeOverUsing_ = timeOverUsing_ < 0 ? sendDeltaMs / 2 : timeOverUsing_ + sendDeltaMs;
            ++overuseCounter_;
            if (timeOverUsing_ > kOverusingTimeMs && overuseCounter_ > 1 && trend >= prevTrend_) {
                signal = BandwidthUsage::Overuse;
                timeOverUsing_ = 0;
                overuseCounter_ = 0;
            }
        } else {
            timeOverUsing_ = -1;
            overuseCounter_ = 0;
            signal = trend < -threshold_ ? BandwidthUsage::Underuse : BandwidthUsage::Normal;
        }
    }
    prevTrend_ = trend;

    const double magnitude = std::fabs(trend);
    if (magnitude <= threshold_ + kMaxAdaptOffsetMs) {
        const double k = magnitude < threshold_ ? kDownGain : kUpGain;
        const double dt = std::min(
            arrivalUs > lastThresholdUpdate_ ? static_cast<double>(arrivalUs - lastThresholdUpdate_) / 1000.0 : 0.0,
            kMaxAdaptStepMs);
        threshold_ += (magnitude - threshold_) * k * dt;
        threshold_ = std::clamp(threshold_, kMinThresholdMs, kMaxThresholdMs);
    }
    lastThresholdUpdate_ = std::max(lastThresholdUpdate_, arrivalUs);
    return signal;
}

}  // namespace brelin
