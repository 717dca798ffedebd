#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "host/SentPacketHistory.h"

using namespace brelin;

namespace {

struct Recorder {
    std::vector<std::pair<uint32_t, bool>> results;
    void Attach(SentPacketHistory& h) {
        h.SetResultCallback([this](uint32_t s, bool a) { results.emplace_back(s, a); });
    }
};

}  // namespace

TEST(SentPacketHistory, MarksEachEntryOnceAndTracksBytes) {
    SentPacketHistory h;
    Recorder r;
    r.Attach(h);
    std::vector<uint32_t> lostCells;
    h.Record(10, kNoCell, 100, 1000);
    h.Record(11, 5, 200, 1000);
    h.Record(12, 6, 300, 1000);
    EXPECT_EQ(h.InFlight(), 600u);

    h.Mark(10, true, lostCells);
    h.Mark(10, false, lostCells);  // already settled
    h.Mark(9, true, lostCells);    // never held
    h.Mark(13, true, lostCells);
    h.Mark(11, false, lostCells);
    EXPECT_EQ(h.InFlight(), 300u);
    EXPECT_EQ(h.AcknowledgedBytes(), 100u);
    EXPECT_EQ(lostCells, std::vector<uint32_t>{5});
    EXPECT_EQ(r.results, (std::vector<std::pair<uint32_t, bool>>{{10, true}, {11, false}}));
}

TEST(SentPacketHistory, LostCellIsReportedOnlyForItsLatestMessage) {
    SentPacketHistory h;
    std::vector<uint32_t> lostCells;
    h.Record(1, 7, 100, 0);
    h.Record(2, 7, 100, 0);  // the cell was sent again
    h.Mark(1, false, lostCells);
    EXPECT_TRUE(lostCells.empty());
    h.Mark(2, false, lostCells);
    EXPECT_EQ(lostCells, std::vector<uint32_t>{7});
}

TEST(SentPacketHistory, NonContiguousNumberRestartsTheHistory) {
    SentPacketHistory h;
    Recorder r;
    r.Attach(h);
    std::vector<uint32_t> lostCells;
    h.Record(1, 3, 100, 0);
    h.Record(2, 4, 100, 0);
    h.Record(50, kNoCell, 70, 0);
    EXPECT_EQ(h.FirstSequence(), 50u);
    EXPECT_EQ(h.Size(), 1u);
    EXPECT_EQ(h.InFlight(), 70u);
    uint32_t seq = 0;
    EXPECT_FALSE(h.CellSequence(3, seq));
    h.Mark(1, false, lostCells);  // no longer held
    EXPECT_TRUE(r.results.empty());
    EXPECT_TRUE(lostCells.empty());
}

TEST(SentPacketHistory, WithoutFeedbackEverythingIsLostAfterOneSecondAndDroppedAfterTwo) {
    SentPacketHistory h;
    Recorder r;
    r.Attach(h);
    std::vector<uint32_t> lostCells;
    const uint64_t t0 = 5'000'000;
    h.Record(1, 0, 100, t0);
    h.Record(2, 1, 100, t0 + 100'000);
    h.Record(3, kNoCell, 100, t0 + 200'000);
    h.Mark(2, true, lostCells);

    h.Expire(t0 + 1'000'000, lostCells);  // exactly 1 s is not yet a loss
    EXPECT_TRUE(lostCells.empty());
    EXPECT_EQ(h.NextToCheck(), 1u);

    h.Expire(t0 + 1'150'000, lostCells);  // 1 lost, 2 acknowledged, 3 still young
    EXPECT_EQ(lostCells, std::vector<uint32_t>{0});
    EXPECT_EQ(h.NextToCheck(), 3u);
    EXPECT_EQ(h.InFlight(), 100u);

    h.Expire(t0 + 1'250'000, lostCells);
    EXPECT_EQ(h.InFlight(), 0u);
    EXPECT_EQ(r.results, (std::vector<std::pair<uint32_t, bool>>{{2, true}, {1, false}, {3, false}}));

    h.Expire(t0 + 2'000'000, lostCells);  // retention is strictly more than 2 s
    EXPECT_EQ(h.Size(), 3u);
    h.Expire(t0 + 2'150'000, lostCells);
    EXPECT_EQ(h.Size(), 1u);
    EXPECT_EQ(h.FirstSequence(), 3u);
    uint32_t seq = 0;
    EXPECT_FALSE(h.CellSequence(0, seq));
    EXPECT_FALSE(h.CellSequence(1, seq));
    h.Expire(t0 + 10'000'000, lostCells);
    EXPECT_TRUE(h.Empty());
    EXPECT_EQ(r.results.size(), 3u);  // retirement reports nothing more
    // The history picks up at the next number.
    h.Record(4, kNoCell, 10, t0 + 10'000'000);
    EXPECT_EQ(h.FirstSequence(), 4u);
    EXPECT_EQ(h.InFlight(), 10u);
}
