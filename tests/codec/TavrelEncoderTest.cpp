#include <gtest/gtest.h>

#include <numeric>

#include "Synthetic.h"
#include "base/Bytes.h"
#include "codec/TavrelDecoder.h"
#include "codec/TavrelEncoder.h"

using namespace brelin;
using orlith::test::Bgra;
using orlith::test::Content;
using orlith::test::MakeImage;

namespace {

std::vector<uint32_t> Range(uint32_t n) {
    std::vector<uint32_t> v(n);
    std::iota(v.begin(), v.end(), 0u);
    return v;
}

}  // namespace

TEST(TavrelEncoder, WorkerCountLeavesOneThreadAndStaysWithinOneToSix) {
    struct Case {
        unsigned hardware, workers;
    };
    for (Case c : {Case{0, 1}, {1, 1}, {2, 1}, {3, 2}, {5, 4}, {7, 6}, {8, 6}, {16, 6}}) {
        EXPECT_EQ(TavrelEncoder::WorkerCountFor(c.hardware), c.workers) << c.hardware;
        TavrelEncoder e;
        e.Initialize(64, 64, c.hardware);
        EXPECT_EQ(e.contextCount(), c.workers);
    }
}

TEST(TavrelEncoder, CellsAreSplitIntoContiguousRangesOfSixteenOrMore) {
    EXPECT_EQ(TavrelEncoder::ThreadCountFor(31, 6), 1u);
    EXPECT_EQ(TavrelEncoder::ThreadCountFor(32, 6), 2u);
    EXPECT_EQ(TavrelEncoder::ThreadCountFor(32, 1), 1u);
    EXPECT_EQ(TavrelEncoder::ThreadCountFor(1, 6), 1u);
    EXPECT_EQ(TavrelEncoder::ThreadCountFor(100, 6), 6u);
    EXPECT_EQ(TavrelEncoder::ThreadCountFor(510, 4), 4u);
    EXPECT_EQ(TavrelEncoder::RangeFor(0, 2, 32), (std::pair<size_t, size_t>(0, 16)));
    EXPECT_EQ(TavrelEncoder::RangeFor(1, 2, 32), (std::pair<size_t, size_t>(16, 32)));
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(TavrelEncoder::RangeFor(i, 6, 100), std::make_pair(i * 17, i * 17 + 17));
    EXPECT_EQ(TavrelEncoder::RangeFor(5, 6, 100), (std::pair<size_t, size_t>(85, 100)));
    // Ranges never overlap and cover every cell, also when the last ones come out empty.
    for (size_t n : {32u, 33u, 95u, 96u, 97u, 510u}) {
        unsigned t = TavrelEncoder::ThreadCountFor(n, 6);
        size_t next = 0;
        for (unsigned i = 0; i < t; ++i) {
            auto [first, last] = TavrelEncoder::RangeFor(i, t, n);
            EXPECT_EQ(first, std::min(next, n));
            next = last;
        }
        EXPECT_EQ(next, n);
    }
}

TEST(TavrelEncoder, FrameCounterStartsAtOneAndAdvancesOnlyOnEncodedCalls) {
    Bgra img = MakeImage(Content::Text, 200, 100);
    TavrelEncoder e;
    std::vector<EncodedCell> out;
    EXPECT_FALSE(e.EncodeCells(img.pixels.data(), {0}, out, nullptr));  // not initialised
    e.Initialize(200, 100, 1);
    EXPECT_EQ(e.frameCounter(), 1u);
    EXPECT_TRUE(e.EncodeCells(img.pixels.data(), {}, out, nullptr));
    EXPECT_EQ(e.frameCounter(), 1u);
    ASSERT_TRUE(e.EncodeCells(img.pixels.data(), {3, 1}, out, nullptr));
    EXPECT_EQ(e.frameCounter(), 2u);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].fullCellIndex, 3u);
    EXPECT_EQ(out[1].fullCellIndex, 1u);
    EXPECT_EQ(out[0].frameNumber, 1u);
    // Failures append nothing and keep the counter.
    EXPECT_FALSE(e.EncodeCells(nullptr, {0}, out, nullptr));
    EXPECT_FALSE(e.EncodeCells(img.pixels.data(), {0, 8}, out, nullptr));  // 4 x 2 grid: 8 is outside
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(e.frameCounter(), 2u);
    // A new size keeps the counter.
    e.Initialize(64, 64, 1);
    EXPECT_EQ(e.frameCounter(), 2u);
    EXPECT_EQ(e.grid().cellCount(), 1u);
}

TEST(TavrelEncoder, RecordsCarryLowSixteenBitsOfTheIndexAndHashOnlyWithACache) {
    // One row of 65537 cells: the last one's wire index wraps to 0.
    const uint32_t width = 65537 * 64;
    std::vector<uint8_t> image(size_t{width} * 4, 0x40);
    TavrelEncoder e;
    e.Initialize(width, 1, 1);
    std::vector<EncodedCell> out;
    ASSERT_TRUE(e.EncodeCells(image.data(), {65536, 2}, out, nullptr));
    EXPECT_EQ(out[0].cellIndex, 0);
    EXPECT_EQ(out[0].fullCellIndex, 65536u);
    EXPECT_EQ(out[0].contentHash, 0u);
    EXPECT_EQ(out[1].contentHash, 0u);
    HostTileCache cache;
    out.clear();
    ASSERT_TRUE(e.EncodeCells(image.data(), {65536}, out, &cache));
    EXPECT_EQ(out[0].contentHash, CellContentHash(image.data() + size_t{65536} * 256, size_t{width} * 4, 64, 1));
    EXPECT_EQ(out[0].sequence, 0u);
    EXPECT_EQ(out[0].flags, 0);
}

TEST(TavrelEncoder, ConfirmedContentBecomesACacheHitPendingContentIsCompressed) {
    // Two cells with the same text content side by side, a third one different.
    Bgra tile = MakeImage(Content::Text, 64, 64);
    Bgra img(192, 64);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t c = 0; c < 2; ++c) std::memcpy(img.at(c * 64, y), tile.at(0, y), 256);
    TavrelEncoder e;
    e.Initialize(192, 64, 1);
    HostTileCache cache;
    std::vector<EncodedCell> first;
    ASSERT_TRUE(e.EncodeCells(img.pixels.data(), {0}, first, &cache));
    ASSERT_EQ(cache.Reserve(first[0].contentHash, 70001), 0);

    std::vector<EncodedCell> out;
    ASSERT_TRUE(e.EncodeCells(img.pixels.data(), {1}, out, &cache));
    EXPECT_EQ(out[0].codec, first[0].codec);  // pending: compressed normally
    EXPECT_EQ(out[0].payload, first[0].payload);

    cache.Confirm(70001);
    out.clear();
    ASSERT_TRUE(e.EncodeCells(img.pixels.data(), {1, 2}, out, &cache));
    EXPECT_EQ(out[0].codec, uint8_t(TavrelCodec::CacheHit));
    ASSERT_EQ(out[0].payload.size(), 4u);
    EXPECT_EQ(LoadU16(&out[0].payload[0]), 0);
    EXPECT_EQ(LoadU16(&out[0].payload[2]), 70001 & 0xFFFF);
    EXPECT_NE(out[1].codec, uint8_t(TavrelCodec::CacheHit));
}

TEST(TavrelEncoder, WorkersProduceTheSameRecordsAsOneThread) {
    Bgra img = MakeImage(Content::Text, 1366, 768);
    for (uint32_t y = 300; y < 500; ++y)
        for (uint32_t x = 0; x < 1366; ++x) img.set(x, y, (x * 2654435761u + y * 40503u) >> 8);  // noisy band
    TavrelEncoder one, six;
    one.Initialize(1366, 768, 1);
    six.Initialize(1366, 768, 16);
    ASSERT_EQ(six.contextCount(), 6u);
    auto cells = Range(one.grid().cellCount());
    ASSERT_EQ(cells.size(), 22u * 12);
    HostTileCache c1, c6;
    std::vector<EncodedCell> a, b;
    ASSERT_TRUE(one.EncodeCells(img.pixels.data(), cells, a, &c1));
    ASSERT_TRUE(six.EncodeCells(img.pixels.data(), cells, b, &c6));
    ASSERT_EQ(a.size(), b.size());
    TavrelDecoder decoder;
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].fullCellIndex, cells[i]);
        EXPECT_EQ(a[i].fullCellIndex, b[i].fullCellIndex);
        EXPECT_EQ(a[i].contentHash, b[i].contentHash);
        EXPECT_EQ(a[i].codec, b[i].codec);
        ASSERT_EQ(a[i].payload, b[i].payload) << "cell " << i;
        // ...and every one of them decodes to the cell's pixels.
        CellRect r = *one.grid().Rect(cells[i]);
        std::vector<uint8_t> t;
        ASSERT_TRUE(decoder.DecodeTile(b[i].cellIndex, b[i].codec, b[i].payload.data(), b[i].payload.size(), r.x, r.y,
                                       r.width, r.height, t));
        for (uint32_t y = 0; y < r.height; ++y)
            for (uint32_t x = 0; x < r.width; ++x)
                ASSERT_EQ(std::memcmp(&t[(size_t{y} * r.width + x) * 4], img.at(r.x + x, r.y + y), 3), 0);
    }
}
