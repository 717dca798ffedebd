#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "viewer/FrameSequencer.h"

using namespace brelin;

namespace {

struct Tile {
    int id = 0;
};
using Sequencer = FrameSequencer<Tile>;

struct Delivered {
    uint32_t frame;
    bool header;
    size_t tiles;
    size_t moves;
};

class FrameSequencerTest : public testing::Test {
protected:
    FrameSequencerTest() {
        seq.SetDeliveryCallback([this](Sequencer::Frame& f) {
            delivered.push_back({f.frameNumber, f.headerPresent, f.tiles.size(), f.header.moves.size()});
        });
    }

    static TavrelBatchHeader Header(uint32_t frame, uint32_t previous, uint16_t cells, size_t moves = 0) {
        TavrelBatchHeader h;
        h.frameNumber = frame;
        h.previousFrame = previous;
        h.cellCount = cells;
        h.moves.resize(moves);
        return h;
    }

    // Frames 1..n delivered in order, so that the last delivered frame is n.
    void DeliverUpTo(uint32_t n) {
        for (uint32_t f = 1; f <= n; ++f) seq.AddHeader(Header(f, f - 1, 0), 0);
        ASSERT_EQ(seq.lastDelivered(), n);
        delivered.clear();
    }

    std::vector<uint32_t> Frames() const {
        std::vector<uint32_t> v;
        for (const auto& d : delivered) v.push_back(d.frame);
        return v;
    }

    Sequencer seq;
    std::vector<Delivered> delivered;
};

}  // namespace

TEST_F(FrameSequencerTest, CompleteFrameInOrderIsDeliveredWithItsLastPiece) {
    DeliverUpTo(4);
    seq.AddHeader(Header(5, 4, 3), 1000);
    seq.AddTile(5, {1}, 1100);
    seq.AddTile(5, {2}, 1200);
    EXPECT_TRUE(delivered.empty());
    seq.AddTile(5, {3}, 1300);
    ASSERT_EQ(Frames(), std::vector<uint32_t>{5});
    EXPECT_TRUE(delivered[0].header);
    EXPECT_EQ(delivered[0].tiles, 3u);
    EXPECT_EQ(seq.pendingFrames(), 0u);
}

TEST_F(FrameSequencerTest, TilesBeforeTheirHeaderAreKeptInArrivalOrder) {
    std::vector<int> ids;
    seq.SetDeliveryCallback([&](Sequencer::Frame& f) {
        for (const Tile& t : f.tiles) ids.push_back(t.id);
    });
    seq.AddTile(1, {7}, 0);
    seq.AddTile(1, {3}, 0);
    seq.AddHeader(Header(1, 0, 2), 0);
    EXPECT_EQ(ids, (std::vector<int>{7, 3}));
}

TEST_F(FrameSequencerTest, LaterCompleteFrameWaitsForAnIncompleteEarlierOne) {
    DeliverUpTo(4);
    seq.AddHeader(Header(5, 4, 2), 10'000);
    seq.AddTile(5, {1}, 10'000);
    seq.AddHeader(Header(6, 5, 1), 11'000);
    seq.AddTile(6, {1}, 11'000);
    seq.Flush(34'999);
    EXPECT_TRUE(delivered.empty());
    // 25 ms after frame 5's first piece: 5 goes incomplete, and 6 follows in the same flush.
    seq.Flush(35'000);
    EXPECT_EQ(Frames(), (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(delivered[0].tiles, 1u);
}

TEST_F(FrameSequencerTest, EarlierFrameCompletingReleasesTheWaitingOne) {
    DeliverUpTo(4);
    seq.AddHeader(Header(5, 4, 2), 0);
    seq.AddTile(5, {1}, 0);
    seq.AddHeader(Header(6, 5, 0), 0);
    EXPECT_TRUE(delivered.empty());
    seq.AddTile(5, {2}, 100);
    EXPECT_EQ(Frames(), (std::vector<uint32_t>{5, 6}));
}

TEST_F(FrameSequencerTest, FrameWithoutHeaderIsDeliveredAfterTheTimeoutWithoutMoves) {
    DeliverUpTo(2);
    seq.AddTile(3, {1}, 5'000);
    seq.AddTile(3, {2}, 20'000);
    seq.Flush(29'999);
    EXPECT_TRUE(delivered.empty());
    seq.Flush(30'000);
    ASSERT_EQ(Frames(), std::vector<uint32_t>{3});
    EXPECT_FALSE(delivered[0].header);
    EXPECT_EQ(delivered[0].tiles, 2u);
    EXPECT_EQ(delivered[0].moves, 0u);
}

TEST_F(FrameSequencerTest, FrameAfterALostFrameWaitsTheTimeout) {
    DeliverUpTo(5);
    seq.AddHeader(Header(7, 6, 0, 2), 1'000);  // frame 6 never comes
    EXPECT_TRUE(delivered.empty());
    seq.Flush(25'999);
    EXPECT_TRUE(delivered.empty());
    seq.Flush(26'000);
    ASSERT_EQ(Frames(), std::vector<uint32_t>{7});
    EXPECT_EQ(delivered[0].moves, 2u);
    EXPECT_EQ(seq.lastDelivered(), 7u);
}

// The ticker reads its time, then waits for the lock while the receive path adds a frame with a
// later reading: that frame has not waited at all, and must not go out at once without its cells.
TEST_F(FrameSequencerTest, AFlushWithATimeBeforeAFramesFirstPieceLeavesItWaiting) {
    DeliverUpTo(5);
    seq.AddHeader(Header(7, 6, 0), 50'000);
    seq.AddTile(8, {1}, 50'000);
    for (uint64_t t : {0ull, 49'999ull, 50'000ull, 74'999ull}) {
        seq.Flush(t);
        EXPECT_TRUE(delivered.empty()) << t;
    }
    seq.Flush(75'000);
    EXPECT_EQ(Frames(), (std::vector<uint32_t>{7, 8}));
}

TEST_F(FrameSequencerTest, DeliveredAndOlderFramesAreRefused) {
    DeliverUpTo(9);
    seq.AddTile(9, {1}, 0);
    seq.AddTile(3, {1}, 0);
    seq.AddHeader(Header(9, 8, 0), 0);
    seq.AddHeader(Header(2, 1, 0), 0);
    seq.Flush(1'000'000);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(seq.pendingFrames(), 0u);
    EXPECT_EQ(seq.lastDelivered(), 9u);
    // The next frame is still accepted.
    seq.AddHeader(Header(10, 9, 0), 0);
    EXPECT_EQ(Frames(), std::vector<uint32_t>{10});
}

// Frame numbers compare modulo 2^32: a frame numbered 0xFFFFFFFF does not stop the layer, the
// frames after the wrap come in order after it, and pieces from before it are refused.
TEST_F(FrameSequencerTest, OrderGoesOnAcrossTheFrameNumberWrap) {
    // Walk to 0xFFFFFFFE in two steps of less than 2^31 each (each waits the timeout: its
    // previous frame is not the one delivered).
    seq.AddHeader(Header(0x7FFFFFFF, 0x7FFFFFFE, 0), 0);
    seq.Flush(kFrameSequencerTimeoutUs);
    seq.AddHeader(Header(0xFFFFFFFE, 0xFFFFFFFD, 0), 100'000);
    seq.Flush(100'000 + kFrameSequencerTimeoutUs);
    ASSERT_EQ(seq.lastDelivered(), 0xFFFFFFFEu);
    delivered.clear();

    seq.AddHeader(Header(0xFFFFFFFF, 0xFFFFFFFE, 0), 200'000);  // in order: at once
    EXPECT_EQ(Frames(), std::vector<uint32_t>{0xFFFFFFFF});
    // Frame 2 complete but waiting for 1, which waits for its tile; 0 never comes.
    seq.AddHeader(Header(2, 1, 0), 200'000);
    seq.AddHeader(Header(1, 0, 1), 200'000);
    seq.AddTile(0xFFFFFFF0, {7}, 200'000);  // from before the wrap: refused
    EXPECT_FALSE(seq.Accepts(0xFFFFFFF0));
    EXPECT_TRUE(seq.Accepts(1));
    EXPECT_EQ(seq.pendingFrames(), 2u);
    seq.Flush(200'000 + kFrameSequencerTimeoutUs);
    EXPECT_EQ(Frames(), (std::vector<uint32_t>{0xFFFFFFFF, 1, 2}));
    EXPECT_EQ(seq.lastDelivered(), 2u);
    seq.AddHeader(Header(3, 2, 0), 300'000);
    EXPECT_EQ(Frames(), (std::vector<uint32_t>{0xFFFFFFFF, 1, 2, 3}));
}

TEST_F(FrameSequencerTest, FlushOnAnEmptySequencerDoesNothing) {
    seq.Flush(0);
    seq.Flush(~0ull);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(seq.lastDelivered(), 0u);
}

TEST_F(FrameSequencerTest, FirstHostBatchIsInOrderAndEmptyFramesGoAtOnce) {
    seq.AddHeader(Header(1, 0, 0), 0);
    seq.AddHeader(Header(3, 1, 0), 0);  // frame numbers may skip
    EXPECT_EQ(Frames(), (std::vector<uint32_t>{1, 3}));
}

TEST_F(FrameSequencerTest, DefaultTimeoutIsTwentyFiveMilliseconds) {
    seq.AddTile(1, {1}, 100);
    seq.Flush(100 + kFrameSequencerTimeoutUs - 1);
    EXPECT_TRUE(delivered.empty());
    seq.Flush(100 + 25'000);
    EXPECT_EQ(Frames(), std::vector<uint32_t>{1});
}

// A host that sends pieces of ever lower frame numbers (each still ahead of the last delivered one)
// keeps the lowest frame young, so by the wait alone nothing would ever go out; and one that sends
// many cells for a frame that cannot complete piles them up. Both are bounded: once the pending
// frames or tiles exceed their limits the oldest frames go out, in order, as if their wait were over.
TEST_F(FrameSequencerTest, PendingFramesAndTilesAreBounded) {
    struct Case {
        const char* name;
        size_t maxFrames, maxTiles;
        bool descendingFrames;  // else: every tile for one frame that never completes
    };
    for (const Case c : {Case{"frames", 16, 1'000'000, true}, Case{"tiles", 1'000'000, 100, false}}) {
        SCOPED_TRACE(c.name);
        Sequencer s([this](Sequencer::Frame& f) {
            delivered.push_back({f.frameNumber, f.headerPresent, f.tiles.size(), f.header.moves.size()});
        });
        s.SetLimits(c.maxFrames, c.maxTiles);
        delivered.clear();
        uint64_t now = 0;
        for (uint32_t i = 0; i < 1000; ++i) {
            // Well inside the wait for every piece: only the limits can make frames go.
            now += 10;
            const uint32_t frame = c.descendingFrames ? 100'000 - i : 100'000;
            s.AddTile(frame, {static_cast<int>(i)}, now);
            EXPECT_LE(s.pendingFrames(), c.maxFrames);
            EXPECT_LE(s.pendingTiles(), c.maxTiles);
        }
        EXPECT_FALSE(delivered.empty());
        for (size_t i = 1; i < delivered.size(); ++i)
            EXPECT_TRUE(SequenceNewer(delivered[i].frame, delivered[i - 1].frame)) << "ascending order";
    }
}
