#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/BandwidthEstimator.h"
#include "host/LossBasedController.h"
#include "host/RateController.h"
#include "host/TrendlineEstimator.h"

using namespace brelin;

TEST(Trendline, SlopeIsTheLeastSquaresFit) {
    std::deque<TrendlineEstimator::Point> pts;
    for (int x = 0; x < 20; ++x) pts.push_back({double(x), double(x * x)});
    EXPECT_NEAR(TrendlineEstimator::Slope(pts), 19.0, 1e-9);  // cov(x, x^2) / var(x) = 2 * mean(x)
    std::deque<TrendlineEstimator::Point> same(20, {5.0, 1.0});
    same[3].y = 9;
    EXPECT_EQ(TrendlineEstimator::Slope(same), 0.0);
}

// Delay variation of 10 ms on the first group and 1 ms per group after it makes the smoothed
// delay exactly 1, 2, 3, ... ms; with groups 20 ms apart the slope over 20 points is 1/20.
TEST(Trendline, TrendAppearsAtTwentyPointsAndThresholdClampsAtSix) {
    TrendlineEstimator t;
    const uint64_t t0 = 7'000'000;
    for (int k = 1; k <= 21; ++k) {
        const double variation = k == 1 ? 10 : 1;
        const auto s = t.Update(19, 19 + variation, t0 + 20'000ull * (k - 1));
        EXPECT_NEAR(t.smoothedDelay(), k, 1e-9);
        EXPECT_EQ(s, BandwidthUsage::Normal);
        if (k == 1) {
            EXPECT_EQ(t.threshold(), 12.5);  // no time has passed yet
        }
        if (k == 2) {
            EXPECT_EQ(t.threshold(), 6.0);  // 12.5 - 12.5 * 0.039 * 20 clamps at 6
        }
        if (k < 20) {
            EXPECT_EQ(t.trend(), 0.0);
        } else {
            EXPECT_NEAR(t.trend(), k * 0.05 * 4, 1e-9);  // k deltas, slope 1/20
        }
    }
    EXPECT_EQ(t.threshold(), 6.0);  // a trend below the threshold pulls it down to the clamp
}

TEST(Trendline, ThresholdMovesTowardTheTrendInProportionToElapsedTime) {
    TrendlineEstimator t;
    t.Update(10, 10, 1'000'000);
    t.Update(10, 10, 1'001'000);  // 1 ms later, trend 0: 12.5 - 12.5 * 0.039 * 1
    EXPECT_NEAR(t.threshold(), 12.0125, 1e-12);
    t.Update(10, 10, 1'000'500);  // earlier than the last update: no time counts
    EXPECT_NEAR(t.threshold(), 12.0125, 1e-12);
}

TEST(Trendline, OveruseNeedsTimeCounterAndAGrowingTrend) {
    // Smoothed delay 5, 10, 15, ... ms: slope 0.25 ms per ms, trend 20 at twenty points.
    TrendlineEstimator t;
    std::vector<BandwidthUsage> signals;
    uint64_t at = 3'000'000;
    for (int k = 1; k <= 23; ++k, at += 20'000) signals.push_back(t.Update(19, 19 + (k == 1 ? 50 : 5), at));
    for (int k = 1; k < 20; ++k) EXPECT_EQ(signals[k - 1], BandwidthUsage::Normal) << k;
    EXPECT_EQ(signals[19], BandwidthUsage::Normal);   // over the threshold once: 9.5 ms, counter 1
    EXPECT_EQ(signals[20], BandwidthUsage::Overuse);  // 28.5 ms, counter 2, trend 21 >= 20
    EXPECT_EQ(signals[21], BandwidthUsage::Normal);   // restarted from 0: 19 ms but counter 1
    EXPECT_EQ(signals[22], BandwidthUsage::Overuse);

    // Keep ramping until the trend's delta factor is capped at 60 (trend 60, steady: "growing"
    // includes equal). Then the delay rises more slowly: the trend stays above the threshold for
    // a few updates while falling, and that never signals overuse.
    for (int k = 24; k <= 66; ++k, at += 20'000) t.Update(19, 24, at);
    ASSERT_NEAR(t.trend(), 60, 1e-6);
    bool armed = false;
    for (int k = 0; k < 20 && t.trend() > t.threshold(); ++k, at += 20'000) {
        const double before = t.trend();
        const auto s = t.Update(19, 19.5, at);
        ASSERT_LT(t.trend(), before);
        EXPECT_NE(s, BandwidthUsage::Overuse) << k;
        if (t.trend() > t.threshold() && t.overuseCounter() > 1 && t.timeOverUsing() > 10) armed = true;
    }
    EXPECT_TRUE(armed);  // the time and counter conditions did hold
}

TEST(Trendline, UnderuseBelowMinusThresholdAndNothingBeforeTwoDeltas) {
    TrendlineEstimator t;
    uint64_t at = 1'000'000;
    std::vector<BandwidthUsage> signals;
    for (int k = 1; k <= 20; ++k, at += 20'000) signals.push_back(t.Update(19, 19 - (k == 1 ? 50 : 5), at));
    EXPECT_LT(t.trend(), -t.threshold());
    EXPECT_EQ(signals.back(), BandwidthUsage::Underuse);
    EXPECT_EQ(t.overuseCounter(), 0);
    EXPECT_EQ(t.timeOverUsing(), -1);
}

TEST(RateController, DecreaseUsesTheAcknowledgedRate) {
    struct Case {
        double rate;
        uint64_t acked;
        double expectRate;
        double expectCapacity;
    } cases[] = {
        {1'000'000, 800'000, 680'000, 800'000},      // 0.85 x acked
        {1'000'000, 2'000'000, 850'000, 2'000'000},  // the rate is far below what was delivered
        {1'000'000, 0, 850'000, 850'000},            // nothing delivered yet: from the rate itself
        {1'000'000, 300'000, 500'000, 300'000},      // never below half the rate
    };
    for (const auto& c : cases) {
        RateController rc(c.rate, 50'000, 100'000'000);
        EXPECT_DOUBLE_EQ(rc.Update(BandwidthUsage::Overuse, c.acked, 5'000'000), c.expectRate);
        EXPECT_DOUBLE_EQ(rc.linkCapacity(), c.expectCapacity);
        EXPECT_EQ(rc.state(), RateController::State::Hold);
        EXPECT_TRUE(rc.decreasedOnce());
    }
}

TEST(RateController, SecondDecreaseWithin200MsIsIgnoredButHolds) {
    RateController rc(1'000'000, 50'000, 100'000'000);
    rc.Update(BandwidthUsage::Overuse, 800'000, 5'000'000);
    EXPECT_DOUBLE_EQ(rc.Update(BandwidthUsage::Overuse, 600'000, 5'150'000), 680'000);
    EXPECT_EQ(rc.state(), RateController::State::Hold);
    EXPECT_EQ(rc.lastDecrease(), 5'000'000u);
    EXPECT_DOUBLE_EQ(rc.Update(BandwidthUsage::Overuse, 600'000, 5'200'000), 510'000);  // 200 ms: allowed again
}

TEST(RateController, IncreaseIsAdditiveNearCapacityThenMultiplicative) {
    RateController rc(1'000'000, 50'000, 100'000'000);
    rc.Update(BandwidthUsage::Overuse, 800'000, 5'000'000);  // 680 000, capacity 800 000
    // 100 ms later: 680 000 + 6 400 is below 1.08 x r, so it is bounded by 1.08^0.1 x r.
    const double near = rc.Update(BandwidthUsage::Normal, 800'000, 5'100'000);
    EXPECT_DOUBLE_EQ(near, std::pow(1.08, 0.1) * 680'000);
    EXPECT_EQ(rc.state(), RateController::State::Increase);
    EXPECT_DOUBLE_EQ(rc.linkCapacity(), 800'000);
    // More than 1 s after the decrease the capacity estimate is forgotten: 1.6^power after a decrease.
    const double far = rc.Update(BandwidthUsage::Normal, 800'000, 6'100'001);
    EXPECT_EQ(rc.linkCapacity(), -1);
    EXPECT_DOUBLE_EQ(far, near * std::pow(1.6, 1.0));  // power capped at 1 s
}

TEST(RateController, DeliveredRateFarAboveCapacityForgetsIt) {
    RateController rc(1'000'000, 50'000, 100'000'000);
    rc.Update(BandwidthUsage::Overuse, 800'000, 5'000'000);
    const double r = rc.Update(BandwidthUsage::Normal, 1'000'001, 5'100'000);  // above 1.25 x 800 000
    EXPECT_EQ(rc.linkCapacity(), -1);
    EXPECT_DOUBLE_EQ(r, 680'000 * std::pow(1.6, 0.1));
}

TEST(RateController, BeforeAnyDecreaseGrowth176AndAckedCap) {
    RateController rc(1'000'000, 50'000, 100'000'000);
    EXPECT_EQ(rc.Update(BandwidthUsage::Normal, 2'000'000, 1'000'000), 1'000'000);  // first update: no power
    EXPECT_DOUBLE_EQ(rc.Update(BandwidthUsage::Normal, 2'000'000, 1'500'000), 1'000'000 * std::pow(1.76, 0.5));
    // 1.5 x 500 000 + 10 000 = 760 000 is below the rate: the rate stays.
    const double r = rc.rate();
    EXPECT_EQ(rc.Update(BandwidthUsage::Normal, 500'000, 2'000'000), r);
    // With the cap between the rate and the candidate, the cap wins.
    RateController capped(1'000'000, 50'000, 100'000'000);
    capped.Update(BandwidthUsage::Normal, 700'000, 1'000'000);
    EXPECT_DOUBLE_EQ(capped.Update(BandwidthUsage::Normal, 700'000, 2'000'000), 1'060'000);
    // Underuse holds.
    EXPECT_DOUBLE_EQ(capped.Update(BandwidthUsage::Underuse, 700'000, 3'000'000), 1'060'000);
    EXPECT_EQ(capped.state(), RateController::State::Hold);
}

TEST(RateController, ClampsToMinAndMax) {
    RateController high(99'000'000, 50'000, 100'000'000);
    high.Update(BandwidthUsage::Normal, 100'000'000, 1'000'000);
    EXPECT_EQ(high.Update(BandwidthUsage::Normal, 100'000'000, 2'000'000), 100'000'000);
    RateController low(60'000, 50'000, 100'000'000);
    EXPECT_EQ(low.Update(BandwidthUsage::Overuse, 10'000, 1'000'000), 50'000);
}

TEST(LossBasedController, ThresholdsAndTheTwentyMessageRule) {
    LossBasedController lc(50'000, 100'000'000);
    EXPECT_EQ(lc.Update(19, 19, 1'000'000, 1'000'000), 100'000'000);  // 19 counted: nothing judged
    EXPECT_EQ(lc.counted(), 19u);
    EXPECT_DOUBLE_EQ(lc.Update(1, 0, 1'000'000, 1'000'000), 525'000);  // 19 / 20 lost: (1 - 0.475) x target
    EXPECT_EQ(lc.counted(), 0u);
    EXPECT_EQ(lc.lossFraction(), 0.95);
    EXPECT_DOUBLE_EQ(lc.Update(20, 2, 1'000'000, 1'200'000), 525'000);  // exactly 10 %: unchanged
    EXPECT_DOUBLE_EQ(lc.Update(50, 1, 1'000'000, 1'400'000), 525'000);  // exactly 2 %: unchanged
    EXPECT_DOUBLE_EQ(lc.Update(20, 0, 1'000'000, 1'900'000), 525'000 * std::pow(1.5, 0.5));
    const double r = lc.rate();
    EXPECT_DOUBLE_EQ(lc.Update(25, 0, 1'000'000, 9'900'000), r * 1.5);  // at most one second counts
    EXPECT_EQ(lc.Update(20, 20, 60'000, 10'000'000), 50'000);           // never below the minimum
}

namespace {

FeedbackSample Got(uint32_t seq, uint64_t sent, uint64_t arrival, uint32_t size = 1000) {
    return FeedbackSample{seq, size, sent, arrival, true};
}

}  // namespace

TEST(BandwidthEstimator, AcknowledgedRateIsIntegerOverTheWindow) {
    BandwidthEstimator e;
    std::vector<FeedbackSample> s = {Got(1, 0, 1'000'000), Got(2, 10'000, 1'100'000), Got(3, 20'000, 1'200'000, 999)};
    e.Update(s, 2'000'000);
    EXPECT_EQ(e.ackedBps(), (1000ull + 999) * 8'000'000 / 200'000);  // the oldest entry's bytes are left out
    // A window narrower than 100 ms counts as 100 ms.
    BandwidthEstimator narrow;
    std::vector<FeedbackSample> n = {Got(1, 0, 1'000'000), Got(2, 1000, 1'010'000, 333)};
    narrow.Update(n, 2'000'000);
    EXPECT_EQ(narrow.ackedBps(), 333ull * 8'000'000 / 100'000);
    // Entries more than 500 ms behind the newest arrival leave the window.
    std::vector<FeedbackSample> late = {Got(3, 2000, 1'505'000, 500)};
    narrow.Update(late, 2'100'000);
    EXPECT_EQ(narrow.ackedBps(), 500ull * 8'000'000 / 495'000);  // (1 010 000, 333), (1 505 000, 500)
    // When only one entry is left the rate keeps its last value.
    std::vector<FeedbackSample> far = {Got(4, 3000, 3'000'000, 700)};
    narrow.Update(far, 2'200'000);
    EXPECT_EQ(narrow.ackedBps(), 500ull * 8'000'000 / 495'000);
}

TEST(BandwidthEstimator, GroupsBySendTimeAndFeedsCompletedGroups) {
    BandwidthEstimator e;
    std::vector<FeedbackSample> s = {
        Got(1, 100'000, 5'000'000), Got(2, 103'000, 5'004'000), Got(3, 105'000, 5'006'000),  // group A
        Got(4, 110'000, 5'020'000),                                                          // group B
        Got(5, 109'000, 5'001'000),  // sent before B started: skipped
        Got(6, 120'000, 5'031'000),  // group C completes B: fed with A
    };
    e.Update(s, 6'000'000);
    const auto& t = e.trendline();
    EXPECT_EQ(t.numDeltas(), 1);
    // send delta (110 000 - 105 000) = 5 ms, arrival delta (5 020 000 - 5 006 000) = 14 ms
    EXPECT_DOUBLE_EQ(t.accumulatedDelay(), 9.0);

    // A group whose last arrival precedes the previous group's is not fed but becomes previous.
    std::vector<FeedbackSample> more = {Got(7, 130'000, 5'025'000), Got(8, 140'000, 5'045'000)};
    e.Update(more, 6'100'000);
    EXPECT_EQ(t.numDeltas(), 2);  // C (5 031 000) after B; D (5 025 000) not after C
    EXPECT_DOUBLE_EQ(t.accumulatedDelay(), 9.0 + (11.0 - 10.0));
    std::vector<FeedbackSample> last = {Got(9, 150'000, 5'060'000)};
    e.Update(last, 6'200'000);
    EXPECT_EQ(t.numDeltas(), 3);  // E (5 045 000) follows D
    EXPECT_DOUBLE_EQ(t.accumulatedDelay(), 10.0 + (20.0 - 10.0));
}

TEST(BandwidthEstimator, WithoutAnAckedRateTheIncreaseIsCappedAtTheCurrentRate) {
    BandwidthEstimator e;
    std::vector<FeedbackSample> first = {Got(1, 1'000'000, 9'000'000)};
    e.Update(first, 2'000'000);
    std::vector<FeedbackSample> second = {FeedbackSample{2, 1000, 1'020'000, 0, false}};
    e.Update(second, 2'500'000);  // half a second of increase, but 1.5 x 0 + 10 000 is below the rate
    EXPECT_EQ(e.ackedBps(), 0u);
    EXPECT_EQ(e.rateController().state(), RateController::State::Increase);
    EXPECT_EQ(e.target(), 1'000'000);
}

TEST(BandwidthEstimator, ConstantDelayGivesZeroTrendThenIncreaseSteps) {
    BandwidthEstimator e;
    auto report = [](uint32_t from) {
        std::vector<FeedbackSample> s;
        for (uint32_t i = from; i < from + 25; ++i)
            s.push_back(Got(i + 1, 1'000'000 + 20'000ull * i, 9'000'000 + 20'000ull * i, 5000));
        return s;
    };
    e.Update(report(0), 2'000'000);
    EXPECT_EQ(e.target(), 1'000'000);  // the first update has no elapsed time
    e.Update(report(25), 2'500'000);
    EXPECT_EQ(e.trendline().trend(), 0.0);
    EXPECT_EQ(e.trendline().numDeltas(), 48);
    EXPECT_EQ(e.signal(), BandwidthUsage::Normal);
    EXPECT_EQ(e.ackedBps(), 25ull * 5000 * 8'000'000 / 500'000);  // 26 entries within 500 ms
    EXPECT_DOUBLE_EQ(e.target(), 1'000'000 * std::pow(1.76, 0.5));
}

TEST(BandwidthEstimator, LossOverTenPercentLowersTheTarget) {
    BandwidthEstimator e;
    std::vector<FeedbackSample> s;
    for (uint32_t i = 0; i < 20; ++i) {
        FeedbackSample x = Got(i + 1, 1'000'000 + i * 1000, 3'000'000 + i * 1000);
        if (i % 7 == 3) x = FeedbackSample{i + 1, 1000, 1'000'000 + i * 1000, 0, false};  // 3 of 20 lost
        s.push_back(x);
    }
    e.Update(s, 4'000'000);
    EXPECT_DOUBLE_EQ(e.lossFraction(), 0.15);
    EXPECT_DOUBLE_EQ(e.target(), (1 - 0.5 * 0.15) * 1'000'000);
    EXPECT_EQ(e.lossController().rate(), e.target());
    // No samples: nothing at all happens.
    e.Update({}, 9'000'000);
    EXPECT_DOUBLE_EQ(e.target(), 925'000);
}

TEST(BandwidthEstimator, AckWindowStaysBoundedWhenArrivalTimesStandStill) {
    // A viewer that reports one arrival time for everything must not grow host memory without end.
    BandwidthEstimator e;
    std::vector<FeedbackSample> batch;
    uint32_t seq = 1;
    for (int report = 0; report < 20; ++report) {
        batch.clear();
        for (int i = 0; i < 4096; ++i, ++seq) batch.push_back(Got(seq, seq, 1'000'000, 100));
        e.Update(batch, 2'000'000 + report);
    }
    const uint64_t kept = BandwidthEstimator::kMaxAckWindowEntries;
    EXPECT_EQ(e.ackedBps(), (kept - 1) * 100 * 8'000'000 / 100'000);
}
