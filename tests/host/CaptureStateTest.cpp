// The capture loop's repair after losses: remembered batches with moves, lost cells, and the
// pending moves that would copy from content the viewer does not hold.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "host/CaptureState.h"

namespace brelin {
namespace {

// 640 x 384: 10 x 6 cells; cell (c, r) is r * 10 + c.
constexpr uint32_t kW = 640, kH = 384;

// A 64 x 64 move from cell (sc, sr) to cell (dc, dr).
MoveRect CellMove(uint16_t sc, uint16_t sr, uint16_t dc, uint16_t dr) {
    return {uint16_t(sc * 64), uint16_t(sr * 64), uint16_t(dc * 64), uint16_t(dr * 64), 64, 64};
}

std::set<uint32_t> DirtyCells(const CaptureState& s) {
    std::set<uint32_t> out;
    for (uint32_t c = 0; c < s.cellCount(); ++c)
        if (s.dirty[c]) out.insert(c);
    return out;
}

TEST(CaptureStateTest, RepairLosses) {
    struct Case {
        const char* name;
        std::vector<CaptureState::RememberedBatch> remembered;
        std::vector<MoveRect> pending;
        std::vector<uint32_t> lostSequences;
        std::vector<uint32_t> lostCells;
        std::set<uint32_t> dirty;  // afterwards
        size_t pendingLeft;        // pending moves afterwards
        size_t rememberedLeft;     // remembered batches afterwards
        size_t lostCount;          // the result
    };
    const Case cases[] = {
        {"nothing lost", {{10, {CellMove(0, 0, 1, 0)}}}, {CellMove(0, 0, 2, 2)}, {}, {}, {}, 1, 1, 0},
        {"a lost cell under a pending move's source", {}, {CellMove(0, 0, 2, 2)}, {50}, {0}, {0, 22}, 0, 0, 1},
        {"a lost cell elsewhere keeps the move", {}, {CellMove(0, 0, 2, 2)}, {50}, {5}, {5}, 1, 0, 1},
        // The batch header that carried the move from cell 1 to cell 11 was lost: cell 11 at the
        // viewer is not what the host believes, so the pending move from it must not go either.
        {"a lost batch's move destination under a pending move's source",
         {{40, {CellMove(1, 0, 1, 1)}}},
         {CellMove(1, 1, 3, 3)},
         {40},
         {},
         {11, 33},
         0,
         0,
         0},
        // The second pending move copies the first one's destination, which now goes as cells.
        {"a chain of pending moves", {}, {CellMove(0, 0, 2, 2), CellMove(2, 2, 4, 4)}, {50}, {0}, {0, 22, 44}, 0, 0, 1},
        {"batches before the first loss are kept",
         {{10, {CellMove(0, 0, 2, 0)}}, {20, {CellMove(0, 0, 3, 0)}}, {30, {CellMove(0, 0, 4, 0)}}},
         {},
         {31, 25},
         {},
         {4},
         0,
         2,
         0},
        {"sequence numbers that wrapped",
         {{0xFFFFFFF0u, {CellMove(0, 0, 2, 0)}}, {3, {CellMove(0, 0, 3, 0)}}},
         {},
         {0xFFFFFFF8u},
         {},
         {3},
         0,
         1,
         0},
        {"lost cells outside the grid", {}, {CellMove(0, 0, 2, 2)}, {50}, {60, 1000}, {}, 1, 0, 0},
        // A pending move that no longer fits the desktop goes as its (clipped) destination.
        {"a pending move that no longer fits", {}, {{600, 0, 0, 0, 64, 64}}, {50}, {5}, {0, 5}, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureState s;
        s.Reset(kW, kH);
        for (const auto& b : c.remembered) s.RememberBatch(b.sequence, b.moves);
        s.pendingMoves = c.pending;
        EXPECT_EQ(s.RepairLosses(c.lostSequences, c.lostCells), c.lostCount);
        EXPECT_EQ(DirtyCells(s), c.dirty);
        EXPECT_EQ(s.pendingMoves.size(), c.pendingLeft);
        EXPECT_EQ(s.rememberedBatches.size(), c.rememberedLeft);
    }
}

TEST(CaptureStateTest, RemembersAtMost512Batches) {
    CaptureState s;
    s.Reset(kW, kH);
    for (uint32_t i = 0; i < 600; ++i) s.RememberBatch(i, {CellMove(0, 0, 1, 0)});
    ASSERT_EQ(s.rememberedBatches.size(), CaptureState::kMaxRememberedBatches);
    EXPECT_EQ(s.rememberedBatches.front().sequence, 600u - 512u);
    s.Reset(kW, kH);
    EXPECT_TRUE(s.rememberedBatches.empty());
}

}  // namespace
}  // namespace brelin
