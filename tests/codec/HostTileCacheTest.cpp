#include <gtest/gtest.h>

#include "codec/HostTileCache.h"

using namespace brelin;

TEST(HostTileCache, SlotsAreHandedOutFromZeroAndOnlyConfirmedSlotsHit) {
    HostTileCache cache;
    EXPECT_EQ(cache.Reserve(0xA, 10), 0);
    EXPECT_EQ(cache.Reserve(0xB, 11), 1);
    EXPECT_EQ(cache.Reserve(0xC, 12), 2);
    // Pending content: no hit, and no second reservation.
    EXPECT_FALSE(cache.Lookup(0xA));
    EXPECT_FALSE(cache.Reserve(0xA, 13));
    cache.Confirm(10);
    auto hit = cache.Lookup(0xA);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->slot, 0);
    EXPECT_EQ(hit->tag, 10);
    // Confirmed content cannot be reserved again either.
    EXPECT_FALSE(cache.Reserve(0xA, 14));
    EXPECT_EQ(cache.state(0), HostTileCache::SlotState::Confirmed);
    EXPECT_EQ(cache.state(1), HostTileCache::SlotState::Pending);
}

TEST(HostTileCache, TagIsTheLowSixteenBitsOfTheSequenceNumber) {
    HostTileCache cache;
    ASSERT_TRUE(cache.Reserve(0x77, 70000));
    cache.Confirm(70000);
    auto hit = cache.Lookup(0x77);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->tag, 70000 & 0xFFFF);
}

TEST(HostTileCache, FullCacheWithoutConfirmedSlotsRefusesTheNextReservation) {
    HostTileCache cache;
    for (uint32_t i = 0; i < kTileCacheSlots; ++i) ASSERT_TRUE(cache.Reserve(1000 + i, i + 1)) << i;
    EXPECT_FALSE(cache.Reserve(999999, 5000));
    EXPECT_EQ(cache.freeCount(), 0u);
    EXPECT_EQ(cache.pendingCount(), kTileCacheSlots);
}

TEST(HostTileCache, EvictionTakesTheLeastRecentlyUsedConfirmedSlot) {
    HostTileCache cache;
    for (uint32_t i = 0; i < kTileCacheSlots; ++i) {
        ASSERT_TRUE(cache.Reserve(1000 + i, i + 1));
        cache.Confirm(i + 1);  // slot i confirmed after slot i - 1: slot 0 is the oldest
    }
    // A hit makes slot 0 the most recently used, so slot 1 is now the oldest.
    ASSERT_TRUE(cache.Lookup(1000));
    auto slot = cache.Reserve(5555, 9000);
    ASSERT_TRUE(slot);
    EXPECT_EQ(*slot, 1);
    EXPECT_FALSE(cache.Lookup(1001));  // the evicted content is gone
    EXPECT_FALSE(cache.Lookup(5555));  // the new content is pending
    EXPECT_TRUE(cache.Lookup(1000));
    // The evicted hash may be reserved again (it takes the next oldest, slot 2).
    EXPECT_EQ(cache.Reserve(1001, 9001), 2);
    cache.Confirm(9000);
    auto hit = cache.Lookup(5555);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->slot, 1);
    EXPECT_EQ(hit->tag, 9000);
}

TEST(HostTileCache, UnknownNumbersChangeNothingAndDropFreesThePendingSlot) {
    HostTileCache cache;
    ASSERT_EQ(cache.Reserve(0xA, 1), 0);
    ASSERT_EQ(cache.Reserve(0xB, 2), 1);
    cache.Confirm(99);
    cache.Drop(99);
    EXPECT_EQ(cache.pendingCount(), 2u);
    EXPECT_EQ(cache.confirmedCount(), 0u);

    cache.Confirm(1);
    cache.Drop(1);  // already confirmed: its number no longer indexes anything
    EXPECT_TRUE(cache.Lookup(0xA));
    cache.Confirm(1);  // twice: nothing more
    EXPECT_EQ(cache.confirmedCount(), 1u);

    cache.Drop(2);
    EXPECT_EQ(cache.state(1), HostTileCache::SlotState::Free);
    cache.Confirm(2);
    EXPECT_FALSE(cache.Lookup(0xB));
    // The dropped slot is on top of the free stack and its content may be reserved again.
    EXPECT_EQ(cache.Reserve(0xB, 3), 1);
}

TEST(HostTileCache, SlotCountIsClampedToSixteenBits) {
    EXPECT_EQ(HostTileCache(70000).slotCount(), 65535u);
    EXPECT_EQ(HostTileCache().slotCount(), 4096u);
    HostTileCache none(0);
    EXPECT_FALSE(none.Reserve(1, 1));
}
