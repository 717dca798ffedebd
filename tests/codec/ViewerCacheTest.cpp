#include <gtest/gtest.h>

#include <chrono>

#include "base/Bytes.h"
#include "codec/TavrelDecoder.h"
#include "codec/ViewerTileCache.h"
#include "support/TestSupport.h"

using namespace brelin;

namespace {

TavrelCellView SolidCell(uint32_t sequence, std::vector<uint8_t>& payload, bool fill, uint16_t slot = 0) {
    payload = {9, 8, 7};
    TavrelCellView v;
    v.sequence = sequence;
    v.frameNumber = 1;
    v.cellIndex = 5;
    v.codec = uint8_t(TavrelCodec::Solid);
    v.flags = fill ? kTavrelFlagCacheSlot : 0;
    v.cacheSlot = slot;
    v.payload = payload;
    return v;
}

TavrelCellView Hit(uint16_t slot, uint16_t tag, std::vector<uint8_t>& payload, size_t extra = 0) {
    payload.assign(4 + extra, 0);
    StoreU16(payload.data(), slot);
    StoreU16(payload.data() + 2, tag);
    TavrelCellView v;
    v.sequence = 99;
    v.cellIndex = 6;
    v.codec = uint8_t(TavrelCodec::CacheHit);
    v.payload = payload;
    return v;
}

std::string Decode(TavrelDecoder& d, const TavrelCellView& v, const CellRect& r, ViewerTileCache& cache,
                   std::vector<uint8_t>& out, bool& ok) {
    orlith::test::LogCapture log;
    ok = d.DecodeCell(v, r, cache, out);
    std::string all;
    for (const auto& line : log.lines()) all += line + "\n";
    return all;
}

const char* kUnresolvable = "2|ViewerSession|Unresolvable cache hit for cell 6; the host will re-send it.\n";

}  // namespace

TEST(ViewerTileCache, FilledSlotIsFoundOnlyWithItsTagAndSize) {
    ViewerTileCache cache;
    std::vector<uint8_t> pixels(8 * 4 * 4, 0x11);
    cache.Store(10, 0x1234, 8, 4, pixels);
    EXPECT_EQ(cache.Find(10, 0x1234, 8, 4).size(), pixels.size());
    EXPECT_TRUE(cache.Find(10, 0x1235, 8, 4).empty());
    EXPECT_TRUE(cache.Find(10, 0x1234, 4, 8).empty());
    EXPECT_TRUE(cache.Find(11, 0x1234, 8, 4).empty());
    // Slot 4096 and above are outside the cache.
    cache.Store(4096, 1, 8, 4, pixels);
    EXPECT_TRUE(cache.Find(4096, 1, 8, 4).empty());
    cache.Store(4095, 1, 8, 4, pixels);
    EXPECT_FALSE(cache.Find(4095, 1, 8, 4).empty());
    // Too few pixel bytes: nothing stored.
    cache.Store(12, 1, 8, 4, std::span<const uint8_t>(pixels).first(10));
    EXPECT_TRUE(cache.Find(12, 1, 8, 4).empty());
    // A later store replaces the entry.
    std::vector<uint8_t> other(4 * 4 * 4, 0x22);
    cache.Store(10, 7, 4, 4, other);
    EXPECT_TRUE(cache.Find(10, 0x1234, 8, 4).empty());
    ASSERT_FALSE(cache.Find(10, 7, 4, 4).empty());
    EXPECT_EQ(cache.Find(10, 7, 4, 4)[0], 0x22);
}

TEST(ViewerTileCache, CellWithSlotAboveSequence65535FillsTheSlotAndResolvesLaterHits) {
    TavrelDecoder d;
    ViewerTileCache cache;
    CellRect r{64, 0, 22, 64};
    std::vector<uint8_t> payload, hitPayload, tile, hitTile;
    bool ok = false;
    Decode(d, SolidCell(0x12345, payload, true, 42), r, cache, tile, ok);
    ASSERT_TRUE(ok);
    auto found = cache.Find(42, 0x2345, 22, 64);
    ASSERT_EQ(found.size(), 22u * 64 * 4);
    EXPECT_EQ(LoadU32(found.data()), 0xFF070809u);

    std::string log = Decode(d, Hit(42, 0x2345, hitPayload), r, cache, hitTile, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(hitTile, tile);
    EXPECT_TRUE(log.empty());
}

TEST(ViewerTileCache, HitsThatCannotBeResolvedFailWithTheirWarning) {
    TavrelDecoder d;
    ViewerTileCache cache;
    std::vector<uint8_t> payload, tile;
    bool ok = true;
    CellRect full{0, 0, 64, 64};
    Decode(d, SolidCell(7, payload, true, 3), full, cache, tile, ok);
    ASSERT_TRUE(ok);
    struct Case {
        const char* name;
        uint16_t slot, tag;
        CellRect rect;
        size_t extra;
    };
    for (Case c : {Case{"five-byte payload", 3, 7, full, 1},
                   {"other tag", 3, 8, full, 0},
                   {"other size", 3, 7, CellRect{0, 1024, 64, 56}, 0},
                   {"empty slot", 4, 7, full, 0},
                   {"slot 4096", 4096, 7, full, 0}}) {
        std::vector<uint8_t> hp;
        std::string log = Decode(d, Hit(c.slot, c.tag, hp, c.extra), c.rect, cache, tile, ok);
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(log, kUnresolvable) << c.name;
    }
}

TEST(ViewerTileCache, OnlySuccessfulCellsWithTheFlagFillTheCache) {
    TavrelDecoder d;
    ViewerTileCache cache;
    std::vector<uint8_t> payload, tile;
    bool ok = false;
    CellRect r{0, 0, 64, 64};
    Decode(d, SolidCell(20, payload, false, 1), r, cache, tile, ok);  // no flag 0x04
    EXPECT_TRUE(ok);
    EXPECT_TRUE(cache.Find(1, 20, 64, 64).empty());

    TavrelCellView broken = SolidCell(21, payload, true, 2);
    std::vector<uint8_t> twoBytes = {1, 2};
    broken.payload = twoBytes;
    std::string log = Decode(d, broken, r, cache, tile, ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(log, "2|TavrelDecoder|Tile decode failed: cell 5 codec 0, 2 bytes, 64x64\n");
    EXPECT_TRUE(cache.Find(2, 21, 64, 64).empty());
}

TEST(ViewerTileCache, AStormOfBadCellsWritesABoundedNumberOfLines) {
    // A peer can send an unresolvable hit or a broken cell with every message; the log must not
    // grow with them. Budget: 5 at once, then one line and one count per second of the run.
    TavrelDecoder d;
    ViewerTileCache cache;
    CellRect full{0, 0, 64, 64};
    std::vector<uint8_t> hp, tile, broken = {1, 2};
    TavrelCellView bad = SolidCell(21, hp, false);
    bad.payload = broken;
    orlith::test::LogCapture log;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3000; ++i) {
        EXPECT_FALSE(d.DecodeCell(Hit(9, 9, hp), full, cache, tile));
        EXPECT_FALSE(d.DecodeCell(bad, full, cache, tile));
    }
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    size_t unresolvable = 0, failed = 0;
    for (const auto& line : log.lines()) {
        if (line.find("|ViewerSession|Unresolvable cache hit") != std::string::npos) ++unresolvable;
        if (line.find("|TavrelDecoder|Tile decode failed") != std::string::npos) ++failed;
    }
    EXPECT_GE(unresolvable, 5u);
    EXPECT_GE(failed, 5u);
    const size_t bound = 5 + 2 * (static_cast<size_t>(seconds) + 1);
    EXPECT_LE(unresolvable, bound);
    EXPECT_LE(failed, bound);
}
