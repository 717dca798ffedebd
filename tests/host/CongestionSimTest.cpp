#include <gtest/gtest.h>

#include "netsim/NetworkSimulator.h"

using namespace brelin;
using namespace brelin::netsim;

namespace {

SessionConfig Link(double rate, uint64_t queue, double loss, uint64_t seconds) {
    SessionConfig c;
    c.link.rateBps = rate;
    c.link.delayUs = 40'000;
    c.link.queueBytes = queue;
    c.link.lossRate = loss;
    c.link.seed = 11;
    c.durationUs = seconds * 1'000'000;
    return c;
}

constexpr double kMaxBps = 100'000'000;

}  // namespace

TEST(CongestionSim, SameConfigurationSameSession) {
    const SessionConfig c = Link(5e6, 96 * 1024, 0.02, 10);
    const SessionTrace a = RunSession(c);
    const SessionTrace b = RunSession(c);
    ASSERT_EQ(a.samples.size(), b.samples.size());
    for (size_t i = 0; i < a.samples.size(); ++i) ASSERT_EQ(a.samples[i].targetBps, b.samples[i].targetBps) << i;
    EXPECT_EQ(a.messages.size(), b.messages.size());
    EXPECT_GT(a.reports, 100u);
    EXPECT_EQ(a.malformedReports, 0u);
}

TEST(CongestionSim, TargetEndsNearTheCapacityAndTheLinkIsUsed) {
    const SessionTrace tr = RunSession(Link(5e6, 96 * 1024, 0, 40));
    const WindowStats w = Measure(tr, 30'000'000, 40'000'000);
    EXPECT_GT(w.meanTargetBps, 0.4 * 5e6);
    EXPECT_LT(w.meanTargetBps, 1.3 * 5e6);
    EXPECT_GT(w.utilization, 0.8);
    EXPECT_LE(tr.maxTargetBps, kMaxBps);
    for (const Sample& s : tr.samples) {
        if (s.t > 10'000'000) {
            EXPECT_LT(s.targetBps, 2 * 5e6) << s.t;
        }
    }
}

TEST(CongestionSim, TargetBacksOffWhenTheCapacityHalves) {
    SessionConfig c = Link(5e6, 96 * 1024, 0, 60);
    c.rateChanges.push_back({30'000'000, 2.5e6});
    const SessionTrace tr = RunSession(c);
    const WindowStats before = Measure(tr, 15'000'000, 30'000'000);
    const WindowStats after = Measure(tr, 40'000'000, 60'000'000);
    EXPECT_LT(after.meanTargetBps, 0.8 * before.meanTargetBps);
    EXPECT_GT(after.meanTargetBps, 0.3 * 2.5e6);
    EXPECT_LT(after.meanTargetBps, 1.3 * 2.5e6);
    EXPECT_LE(tr.maxTargetBps, kMaxBps);
}

TEST(CongestionSim, SlowLinkEndsAtTheLowestLevels) {
    const SessionTrace tr = RunSession(Link(3e5, 16 * 1024, 0, 40));
    const WindowStats w = Measure(tr, 30'000'000, 40'000'000);
    EXPECT_LT(w.meanTargetBps, 1.3 * 3e5);
    EXPECT_GE(tr.samples.back().level, 3);
}
