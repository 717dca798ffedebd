#include <gtest/gtest.h>

#include "base/Bytes.h"

using namespace brelin;

TEST(ByteReader, ReadsLittleEndianAndStopsAtTheEnd) {
    std::vector<uint8_t> data = {0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xff};
    ByteReader r(data);
    EXPECT_EQ(r.u8(), 0x01);
    EXPECT_EQ(r.u16(), 0x1234);
    EXPECT_EQ(r.u32(), 0x12345678u);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 1u);
    EXPECT_EQ(r.u16(), 0);  // only one byte left
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.position(), 7u);  // a failed read does not move
    EXPECT_EQ(r.u8(), 0);         // and the reader stays failed
}

TEST(ByteReader, U32ReadFailsWhenOnlyThreeBytesRemain) {
    std::vector<uint8_t> data = {1, 2, 3};
    ByteReader r(data);
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_FALSE(r.ok());
}

TEST(ByteReader, FailedWideReadsLeaveThePositionWhereTheyStarted) {
    // A u32 is read as two halves and a u64 as two u32: the first half may succeed before the
    // second fails, and the position must still not move.
    struct Case {
        const char* what;
        size_t size, skip, expectPosition;
        int width;
    } cases[] = {
        {"u32 with 3 bytes", 3, 0, 0, 32}, {"u32 with 2 bytes", 3, 1, 1, 32}, {"u64 with 7 bytes", 8, 1, 1, 64},
        {"u64 with 6 bytes", 7, 1, 1, 64}, {"u64 with 4 bytes", 5, 1, 1, 64}, {"u64 with 2 bytes", 3, 1, 1, 64},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> data(c.size, 0xAB);
        ByteReader r(data);
        r.skip(c.skip);
        uint64_t v = c.width == 32 ? r.u32() : r.u64();
        EXPECT_EQ(v, 0u) << c.what;
        EXPECT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.position(), c.expectPosition) << c.what;
        EXPECT_EQ(r.remaining(), c.size - c.expectPosition) << c.what;
    }
}

TEST(ByteReader, SignedValuesAndSpans) {
    std::vector<uint8_t> data = {0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 9, 8, 7};
    ByteReader r(data);
    EXPECT_EQ(r.i16(), -1);
    EXPECT_EQ(r.i32(), -2);
    auto two = r.bytes(2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], 9);
    EXPECT_TRUE(r.bytes(2).empty());
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.rest().empty());
}

TEST(ByteWriter, RoundTripsThroughReader) {
    ByteWriter w;
    w.u8(7).u16(0xBEEF).u32(0xDEADBEEF).u64(0x0102030405060708ULL).i16(-3).i32(-70000).zeros(3);
    auto v = w.take();
    ASSERT_EQ(v.size(), 1u + 2 + 4 + 8 + 2 + 4 + 3);
    EXPECT_EQ(v[1], 0xEF);  // little-endian
    ByteReader r(v);
    EXPECT_EQ(r.u8(), 7);
    EXPECT_EQ(r.u16(), 0xBEEF);
    EXPECT_EQ(r.u32(), 0xDEADBEEFu);
    EXPECT_EQ(r.u64(), 0x0102030405060708ULL);
    EXPECT_EQ(r.i16(), -3);
    EXPECT_EQ(r.i32(), -70000);
    EXPECT_EQ(r.remaining(), 3u);
    EXPECT_TRUE(r.ok());
}
