#include <gtest/gtest.h>

#include "base/Bytes.h"
#include "codec/TavrelMessages.h"

using namespace brelin;

namespace {

std::span<const uint8_t> Body(const std::vector<uint8_t>& message) {
    return std::span<const uint8_t>(message).subspan(kMessageHeaderSize);
}

TavrelBatchHeader SampleBatch(size_t moves) {
    TavrelBatchHeader h;
    h.sequence = 0x01020304;
    h.frameNumber = 77;
    h.previousFrame = 75;
    h.cellCount = 510;
    h.captureTimeUs = 0x1122334455667788ull;
    for (size_t i = 0; i < moves; ++i) h.moves.push_back(MoveRect{uint16_t(i), 2, 3, 4, 5, uint16_t(65535 - i)});
    return h;
}

}  // namespace

TEST(TavrelMessages, BatchLayoutAndRoundTrip) {
    std::vector<uint8_t> m;
    ASSERT_TRUE(BuildTavrelBatch(SampleBatch(2), m));
    ASSERT_EQ(m.size(), TavrelBatchWireSize(2));
    EXPECT_EQ(m.size(), 29u + 12 * 2);
    EXPECT_EQ(m[0], 12);
    EXPECT_EQ(LoadU32(&m[1]), 24u + 12 * 2);
    EXPECT_EQ(LoadU32(&m[5]), 0x01020304u);
    EXPECT_EQ(LoadU32(&m[9]), 77u);
    EXPECT_EQ(LoadU32(&m[13]), 75u);
    EXPECT_EQ(LoadU16(&m[17]), 510);
    EXPECT_EQ(LoadU64(&m[19]), 0x1122334455667788ull);
    EXPECT_EQ(LoadU16(&m[27]), 2);
    EXPECT_EQ(LoadU16(&m[29 + 12 + 10]), 65534);  // height of the second move

    auto parsed = ParseTavrelBatch(Body(m));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->sequence, 0x01020304u);
    EXPECT_EQ(parsed->frameNumber, 77u);
    EXPECT_EQ(parsed->previousFrame, 75u);
    EXPECT_EQ(parsed->cellCount, 510);
    EXPECT_EQ(parsed->captureTimeUs, 0x1122334455667788ull);
    ASSERT_EQ(parsed->moves.size(), 2u);
    EXPECT_EQ(parsed->moves[1].srcX, 1);
    EXPECT_EQ(parsed->moves[1].dstX, 3);
    EXPECT_EQ(parsed->moves[1].height, 65534);
}

TEST(TavrelMessages, BatchGuards) {
    std::vector<uint8_t> m;
    ASSERT_TRUE(BuildTavrelBatch(SampleBatch(256), m));
    EXPECT_TRUE(ParseTavrelBatch(Body(m)));

    // 257 moves: refused by the builder; a body announcing them is dropped even when its length fits.
    std::vector<uint8_t> none;
    EXPECT_FALSE(BuildTavrelBatch(SampleBatch(257), none));
    EXPECT_TRUE(none.empty());
    std::vector<uint8_t> body(24 + 12 * 257, 0);
    StoreU16(&body[22], 257);
    EXPECT_FALSE(ParseTavrelBatch(body));

    std::vector<uint8_t> two;
    BuildTavrelBatch(SampleBatch(2), two);
    std::vector<uint8_t> trailing(two.begin() + 5, two.end());
    trailing.push_back(0);
    EXPECT_FALSE(ParseTavrelBatch(trailing));
    std::vector<uint8_t> shortOne(two.begin() + 5, two.end() - 1);
    EXPECT_FALSE(ParseTavrelBatch(shortOne));
    EXPECT_FALSE(ParseTavrelBatch(std::vector<uint8_t>(23, 0)));
    EXPECT_TRUE(ParseTavrelBatch(std::vector<uint8_t>(24, 0)));
}

TEST(TavrelMessages, CellWithSlotHasFourteenByteHeader) {
    EncodedCell c;
    c.sequence = 70000;
    c.frameNumber = 9;
    c.cellIndex = 509;
    c.codec = 1;
    c.flags = kTavrelFlagCacheSlot;
    c.cacheSlot = 4095;
    c.payload = {0xAA, 0xBB, 0xCC};
    std::vector<uint8_t> m;
    BuildTavrelCell(c, m);
    ASSERT_EQ(m.size(), 5u + 14 + 3);
    EXPECT_EQ(m[0], 11);
    EXPECT_EQ(LoadU32(&m[1]), 17u);
    EXPECT_EQ(LoadU16(&m[5 + 12]), 4095);

    auto v = ParseTavrelCell(Body(m));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->sequence, 70000u);
    EXPECT_EQ(v->frameNumber, 9u);
    EXPECT_EQ(v->cellIndex, 509);
    EXPECT_EQ(v->codec, 1);
    EXPECT_EQ(v->cacheSlot, 4095);
    EXPECT_EQ(std::vector<uint8_t>(v->payload.begin(), v->payload.end()), c.payload);

    c.flags = 0;
    m.clear();
    BuildTavrelCell(c, m);
    EXPECT_EQ(m.size(), 5u + 12 + 3);
}

TEST(TavrelMessages, CellOptionalFieldsAndSizeGuards) {
    struct Case {
        uint8_t flags;
        size_t bodySize;
        bool ok;
        size_t payload;
    };
    for (Case c : {Case{0, 11, false, 0},
                   {0, 12, true, 0},
                   {0, 20, true, 8},
                   {0x02, 19, false, 0},
                   {0x02, 20, true, 0},
                   {0x04, 13, false, 0},
                   {0x04, 14, true, 0},
                   {0x06, 21, false, 0},
                   {0x06, 22, true, 0},
                   {0x06, 30, true, 8},
                   {0x01, 12, true, 0}}) {
        std::vector<uint8_t> body(c.bodySize, 0);
        if (c.bodySize > 11) body[11] = c.flags;
        auto v = ParseTavrelCell(body);
        EXPECT_EQ(bool(v), c.ok) << "flags " << int(c.flags) << " size " << c.bodySize;
        if (v) {
            EXPECT_EQ(v->payload.size(), c.payload);
        }
    }
    // The reserved field is read and kept apart from the payload; the slot follows it.
    std::vector<uint8_t> body(12 + 8 + 2 + 1, 0);
    body[11] = 0x06;
    StoreU64(&body[12], 0xDEADBEEF);
    StoreU16(&body[20], 33);
    body[22] = 0x5C;
    auto v = ParseTavrelCell(body);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->reserved, 0xDEADBEEFu);
    EXPECT_EQ(v->cacheSlot, 33);
    ASSERT_EQ(v->payload.size(), 1u);
    EXPECT_EQ(v->payload[0], 0x5C);
}
