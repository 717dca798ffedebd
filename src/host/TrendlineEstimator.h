#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace brelin {

// Detector signal of one estimator update.
enum class BandwidthUsage : uint8_t { Normal = 0, Overuse = 1, Underuse = 2 };

// Delay-gradient detector: a least-squares slope over the smoothed accumulated one-way delay
// variation of the last 20 packet groups, compared with a threshold that adapts to the trend.
class TrendlineEstimator {
public:
    static constexpr size_t kWindowPoints = 20;
    static constexpr int kMaxDeltas = 1000;
    static constexpr double kSmoothing = 0.9;
    static constexpr double kTrendGain = 4.0;
    static constexpr int kTrendDeltaCap = 60;
    static constexpr double kInitialThresholdMs = 12.5;
    static constexpr double kOverusingTimeMs = 10.0;
    static constexpr double kMaxAdaptOffsetMs = 15.0;
    static constexpr double kUpGain = 0.0087;
    static constexpr double kDownGain = 0.039;
    static constexpr double kMinThresholdMs = 6.0;
    static constexpr double kMaxThresholdMs = 600.0;
    static constexpr double kMaxAdaptStepMs = 100.0;

    struct Point {
        double x = 0;  // ms since the first arrival
        double y = 0;  // smoothed delay, ms
    };

    // One group delta: send delta and arrival delta in ms, the group's last arrival in us.
    BandwidthUsage Update(double sendDeltaMs, double arrivalDeltaMs, uint64_t arrivalUs);

    double trend() const { return prevTrend_; }
    double threshold() const { return threshold_; }
    double slope() const { return slope_; }
    int numDeltas() const { return numDeltas_; }
    double accumulatedDelay() const { return accumulated_; }
    double smoothedDelay() const { return smoothed_; }
    int overuseCounter() const { return overuseCounter_; }
    double timeOverUsing() const { return timeOverUsing_; }
    const std::deque<Point>& points() const { return points_; }

    // Least-squares slope of y over x, or 0 when all x are equal.
    static double Slope(const std::deque<Point>& points);

private:
    bool started_ = false;
    uint64_t firstArrival_ = 0;
    int numDeltas_ = 0;
    double accumulated_ = 0;
    double smoothed_ = 0;
    std::deque<Point> points_;
    double slope_ = 0;

    double threshold_ = kInitialThresholdMs;
    double timeOverUsing_ = -1;
    int overuseCounter_ = 0;
    double prevTrend_ = 0;
    uint64_t lastThresholdUpdate_ = 0;
};

}  // namespace brelin
