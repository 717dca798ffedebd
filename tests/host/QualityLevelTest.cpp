#include <gtest/gtest.h>

#include <string>

#include "host/QualityLevel.h"

using namespace brelin;

TEST(QualityLevel, LevelBoundaries) {
    struct Case {
        double target;
        int level;
    } cases[] = {{100'000'000, 0}, {8'000'000, 0}, {7'999'999, 1}, {3'000'000, 1}, {2'999'999, 2},
                 {1'000'000, 2},   {999'999, 3},   {300'000, 3},   {299'999, 4},   {0, 4}};
    for (auto c : cases) EXPECT_EQ(QualityLevelFor(c.target), c.level) << c.target;
    const int fps[] = {60, 60, 30, 20, 10};
    for (size_t i = 0; i < kQualityLevels.size(); ++i) EXPECT_EQ(kQualityLevels[i].maxFps, fps[i]);
    EXPECT_EQ(kQualityLevels[3].videoScale, 0.75);
    EXPECT_TRUE(kQualityLevels[4].holdRefinementDuringMotion);
}

namespace {

// Passes every 10 ms for the given time; returns the level after the last one.
int RunFor(QualityLevelSelector& q, double target, uint64_t& now, uint64_t duration) {
    int level = q.level();
    for (uint64_t end = now + duration; now < end; now += 10'000) level = q.Update(target, now);
    return level;
}

}  // namespace

TEST(QualityLevel, StartsAtTwoAndLogsTheFirstAndChangedLevels) {
    QualityLevelSelector q;
    testing::internal::CaptureStdout();
    EXPECT_EQ(q.Update(1'000'000, 5'000'000), 2);
    EXPECT_EQ(q.Update(1'200'000, 5'010'000), 2);
    EXPECT_EQ(q.Update(250'000, 5'020'000), 4);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[INFO ] [HostSession] Quality level 2: max 30 fps at target 1000 kbps"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Quality level 4: max 10 fps at target 250 kbps"), std::string::npos) << out;
    EXPECT_EQ(out.find("1200 kbps"), std::string::npos) << out;  // no line while the level held
}

TEST(QualityLevel, UpgradeNeedsTheMarginAndTwoSeconds) {
    {
        QualityLevelSelector q(false);
        uint64_t now = 1'000'000;
        EXPECT_EQ(RunFor(q, 3'200'000, now, 10'000'000), 2);  // 3.2 M / 1.1 is still level 2
        EXPECT_FALSE(q.timerRunning());
    }
    QualityLevelSelector q(false);
    const uint64_t t0 = 1'000'000;
    EXPECT_EQ(q.Update(3'400'000, t0), 2);  // 3.4 M / 1.1 is level 1: the timer starts
    EXPECT_TRUE(q.timerRunning());
    EXPECT_EQ(q.Update(3'400'000, t0 + 1'999'999), 2);
    EXPECT_EQ(q.Update(3'400'000, t0 + 2'000'000), 1);
    EXPECT_FALSE(q.timerRunning());
}

TEST(QualityLevel, DowngradeIsImmediateAndADipRestartsTheTimer) {
    QualityLevelSelector q(false);
    uint64_t now = 1'000'000;
    RunFor(q, 3'400'000, now, 2'100'000);
    ASSERT_EQ(q.level(), 1);
    EXPECT_EQ(q.Update(900'000, now), 3);  // two levels down at once

    now += 10'000;
    EXPECT_EQ(RunFor(q, 1'200'000, now, 1'500'000), 3);  // 1.2 M / 1.1 is level 2: timer running
    EXPECT_EQ(q.Update(500'000, now), 3);                // level 3 itself: the timer is cleared
    EXPECT_FALSE(q.timerRunning());
    now += 10'000;
    EXPECT_EQ(RunFor(q, 1'200'000, now, 1'990'000), 3);  // a full 2 s again from here
    EXPECT_EQ(RunFor(q, 1'200'000, now, 20'000), 2);
}

TEST(QualityLevel, UpgradesOneStepAtATime) {
    QualityLevelSelector q(false);
    uint64_t now = 1'000'000;
    EXPECT_EQ(q.Update(100'000, now), 4);
    now += 10'000;
    EXPECT_EQ(RunFor(q, 10'000'000, now, 2'010'000), 3);
    EXPECT_EQ(RunFor(q, 10'000'000, now, 2'010'000), 2);
    EXPECT_EQ(RunFor(q, 10'000'000, now, 2'010'000), 1);
    EXPECT_EQ(RunFor(q, 10'000'000, now, 2'010'000), 0);
}
