#include <gtest/gtest.h>

#include <vector>

#include "host/SendAdmission.h"

using namespace brelin;

TEST(SendAdmission, InFlightCapIsAThirdOfASecondClamped) {
    EXPECT_EQ(SendAdmission::InFlightCap(0), 24'576u);
    EXPECT_EQ(SendAdmission::InFlightCap(1'000'000), 43'750u);
    EXPECT_EQ(SendAdmission::InFlightCap(30'000'000), 1'048'576u);
}

TEST(SendAdmission, PacedDecisionAndByteBudget) {
    using In = SendAdmission::Inputs;
    struct Case {
        const char* what;
        In in;
        bool paced;
        int64_t budget;
    } cases[] = {
        {"open", In{false, 10'000, 0, 0, 1'000'000}, false, 10'000},
        {"in-flight room is smaller", In{false, 10'000, 40'000, 0, 1'000'000}, false, 3'750},
        {"fragments queued", In{true, 10'000, 0, 0, 1'000'000}, true, 10'000},
        {"no class-3 budget", In{false, 0, 0, 0, 1'000'000}, true, 0},
        {"at the cap", In{false, 10'000, 43'750, 0, 1'000'000}, true, 0},
        {"over the cap", In{false, 10'000, 90'000, 0, 1'000'000}, true, 0},
        {"buffered at the limit", In{false, 10'000, 0, 262'144, 1'000'000}, false, 10'000},
        {"buffered over the limit", In{false, 10'000, 0, 262'145, 1'000'000}, true, 10'000},
    };
    for (const auto& c : cases) {
        auto d = SendAdmission::Evaluate(c.in);
        EXPECT_EQ(d.paced, c.paced) << c.what;
        EXPECT_EQ(d.byteBudget, c.budget) << c.what;
        EXPECT_EQ(d.cap, 43'750u) << c.what;
    }
}

TEST(SendAdmission, CellCountsFollowTheAverageCellSize) {
    SendAdmission a;
    EXPECT_EQ(a.CellsToEncode(0), 8u);
    EXPECT_EQ(a.CellsToEncode(4096 * 10 + 4095), 10u);
    a.OnBatchSent(0, 0);  // no cells: no change
    EXPECT_EQ(a.averageCellBytes(), 4096);
    a.OnBatchSent(1000, 10);
    EXPECT_DOUBLE_EQ(a.averageCellBytes(), 0.8 * 4096 + 0.2 * 100);
    for (int i = 0; i < 60; ++i) a.OnBatchSent(500, 10);  // settles near 50 bytes
    EXPECT_LT(a.averageCellBytes(), 256);
    EXPECT_EQ(a.CellsToEncode(2560), 10u);  // divided by 256, not by the average

    EXPECT_EQ(a.RefineCount(0, 20, 5), 0u);
    EXPECT_EQ(a.RefineCount(-5, 20, 5), 0u);
    EXPECT_EQ(a.RefineCount(256 * 4, 20, 5), 4u);
    EXPECT_EQ(a.RefineCount(256 * 40, 20, 5), 15u);  // only the room left in the pass
    EXPECT_EQ(a.RefineCount(256 * 40, 20, 20), 0u);
}

TEST(SendAdmission, RefinementNeverStallsWhenTheAverageCellOutgrowsItsShare) {
    SendAdmission a;
    for (int i = 0; i < 60; ++i) a.OnBatchSent(16'000 * 10, 10);  // noisy cells of about 16 KB
    ASSERT_GT(a.averageCellBytes(), 15'000);
    // Half of a 16 KB burst is left for refinement: less than one average cell, still one cell.
    EXPECT_EQ(a.RefineCount(8'000, 20, 5), 1u);
    EXPECT_EQ(a.RefineCount(1, 20, 5), 1u);
    EXPECT_EQ(a.RefineCount(0, 20, 5), 0u);
    EXPECT_EQ(a.RefineCount(8'000, 20, 20), 0u);  // no room left in the pass
}

TEST(SendAdmission, BatchCutTakesCellsWhileTheSizeBeforeIsBelowTheBudget) {
    const std::vector<size_t> sizes = {50, 50, 50};
    // 29 < 100 takes one (98), 98 < 100 takes another (167), then stop: the batch may overshoot.
    EXPECT_EQ(SendAdmission::CutBatch(0, sizes, 100), 2u);
    EXPECT_EQ(SendAdmission::CutBatch(0, sizes, 98), 1u);
    EXPECT_EQ(SendAdmission::CutBatch(0, sizes, 29), 0u);
    EXPECT_EQ(SendAdmission::CutBatch(6, sizes, 101), 0u);  // 29 + 72 moves already fill it
    EXPECT_EQ(SendAdmission::CutBatch(6, sizes, 102), 1u);
    EXPECT_EQ(SendAdmission::CutBatch(0, sizes, 0), 0u);
    EXPECT_EQ(SendAdmission::CutBatch(0, sizes, 1'000'000), 3u);
    const std::vector<size_t> many(70'000, 0);
    EXPECT_EQ(SendAdmission::CutBatch(0, many, 1'000'000'000), 65'535u);
}
