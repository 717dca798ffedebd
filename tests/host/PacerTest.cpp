#include <gtest/gtest.h>

#include "host/Pacer.h"

using namespace brelin;

TEST(Pacer, BurstLimitIsFiftyMillisecondsButAtLeast3000Bytes) {
    Pacer p;
    EXPECT_EQ(p.rate(), 2'000'000u);
    EXPECT_EQ(p.BurstLimit(), 12'500);
    p.SetRate(1000, 2);  // below the floor
    EXPECT_EQ(p.rate(), 16'000u);
    EXPECT_EQ(p.BurstLimit(), 3000);
    p.SetRate(3'000'000, 2);
    EXPECT_EQ(p.rate(), 6'000'000u);
    EXPECT_EQ(p.BurstLimit(), 37'500);
}

TEST(Pacer, RefillsInWholeFiveMillisecondStepsAndConsumeStopsAtMinusBurst) {
    Pacer p;  // 2 Mbit/s: 1250 bytes per step, burst 12 500
    const uint64_t t0 = 10'000'000;
    p.Refill(t0);
    EXPECT_EQ(p.budget(), 12'500);  // the first refill fills the bucket
    p.Consume(20'000);
    EXPECT_EQ(p.budget(), -7'500);
    p.Consume(10'000);
    EXPECT_EQ(p.budget(), -12'500);  // never below minus the burst limit
    p.Refill(t0 + 4'999);
    EXPECT_EQ(p.budget(), -12'500);
    p.Refill(t0 + 5'000);
    EXPECT_EQ(p.budget(), -11'250);
    p.Refill(t0 + 12'000);  // one step; the 2 ms left over carry to the next refill
    EXPECT_EQ(p.budget(), -10'000);
    p.Refill(t0 + 14'999);
    EXPECT_EQ(p.budget(), -10'000);
    p.Refill(t0 + 15'000);
    EXPECT_EQ(p.budget(), -8'750);
    p.Refill(t0 + 9'000);  // the clock never runs back here
    EXPECT_EQ(p.budget(), -8'750);
    p.Refill(t0 + 1'000'000);
    EXPECT_EQ(p.budget(), 12'500);  // capped at the burst limit
}

TEST(Pacer, ClassesShareTheBudgetDifferently) {
    Pacer p;
    p.Refill(1);
    struct Case {
        double consume;
        int64_t c0, c1, c3, c6, c7, c2;
    } cases[] = {
        {0, Pacer::kUnlimited, Pacer::kUnlimited, 12'500, 6'250, 6'250, 12'500},
        {12'399.3, Pacer::kUnlimited, Pacer::kUnlimited, 100, 0, 0, 100},  // 100.7 truncates
        {200, Pacer::kUnlimited, Pacer::kUnlimited, 0, 0, 0, 0},           // negative budget
    };
    for (const auto& c : cases) {
        p.Consume(c.consume);
        EXPECT_EQ(p.Available(0), c.c0);
        EXPECT_EQ(p.Available(1), c.c1);
        EXPECT_EQ(p.Available(3), c.c3);
        EXPECT_EQ(p.Available(PacerClass::Refinement), c.c6);
        EXPECT_EQ(p.Available(7), c.c7);
        EXPECT_EQ(p.Available(2), c.c2);
    }
}
