#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "base/Bytes.h"
#include "support/TestSupport.h"
#include "transport/ParityFec.h"
#include "transport/VideoFragments.h"
#include "transport/VideoReassembly.h"
#include "transport/WireProtocol.h"

using namespace brelin;

namespace {

struct SentFrame {
    uint32_t number = 0;
    std::vector<uint8_t> payload;
    std::vector<std::vector<uint8_t>> fragments;
    std::vector<std::vector<uint8_t>> parity;
};

std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// What the host would send for one frame.
SentFrame MakeFrame(std::mt19937& rng, size_t size, uint32_t number, uint8_t flags, ParityChoice parity,
                    uint32_t firstSequence = 1) {
    SentFrame f;
    f.number = number;
    f.payload = RandomBytes(rng, size);
    f.fragments = FragmentVideoFrame(f.payload, number, flags, firstSequence);
    f.parity =
        BuildParity(parity, MessageSpans(f.fragments), firstSequence + static_cast<uint32_t>(f.fragments.size()));
    return f;
}

ParityChoice Xor(unsigned k) {
    return {ParityScheme::Xor, k, 0};
}
ParityChoice Rs(unsigned k, unsigned m) {
    return {ParityScheme::ReedSolomon, k, m};
}

ArrivalContext Ready(uint64_t now = 1000) {
    return {true, true, now};
}

ArrivalResult Feed(VideoReassemblyStore& store, const std::vector<uint8_t>& message,
                   const ArrivalContext& context = Ready(), const VideoReassemblyStore::DeliveryHook& hook = {}) {
    auto payload = std::span<const uint8_t>(message).subspan(kMessageHeaderSize);
    switch (static_cast<MessageType>(message[0])) {
        case MessageType::VideoFragment:
            return store.OnFragment(payload, context, hook);
        case MessageType::XorParity:
            return store.OnXorParity(payload, context, hook);
        case MessageType::RsParity:
            return store.OnRsParity(payload, context, hook);
        default:
            return {};
    }
}

// Feeds every message except the lost data fragments (indices) and returns the frame's payload
// when the store holds it complete.
std::optional<std::vector<uint8_t>> Deliver(const SentFrame& f, const std::set<size_t>& lostFragments,
                                            const std::set<size_t>& lostParity = {}) {
    VideoReassemblyStore store;
    for (size_t i = 0; i < f.fragments.size(); ++i) {
        if (!lostFragments.count(i)) Feed(store, f.fragments[i]);
    }
    for (size_t i = 0; i < f.parity.size(); ++i) {
        if (!lostParity.count(i)) Feed(store, f.parity[i]);
    }
    auto handed = store.HandOn(f.number);
    if (!handed) return std::nullopt;
    return handed->payload;
}

// Messages as a host that does not follow the rules could send them.
std::vector<uint8_t> FragmentMessage(uint32_t frame, uint16_t index, uint16_t count, const std::vector<uint8_t>& slice,
                                     uint32_t seq = 1) {
    ByteWriter w;
    w.u8(static_cast<uint8_t>(MessageType::VideoFragment)).u32(static_cast<uint32_t>(13 + slice.size()));
    w.u32(seq).u32(frame).u16(index).u16(count).u8(0).bytes(slice);
    return w.take();
}

std::vector<uint8_t> XorMessage(uint32_t frame, uint16_t first, uint16_t count, uint8_t k, uint16_t lengths,
                                const std::vector<uint8_t>& parity, uint32_t seq = 1) {
    ByteWriter w;
    w.u8(static_cast<uint8_t>(MessageType::XorParity)).u32(static_cast<uint32_t>(15 + parity.size()));
    w.u32(seq).u32(frame).u16(first).u16(count).u8(k).u16(lengths).bytes(parity);
    return w.take();
}

std::vector<uint8_t> RsMessage(uint32_t frame, uint16_t first, uint16_t count, uint8_t k, uint8_t m, uint8_t j,
                               const std::vector<uint8_t>& shard, uint32_t seq = 1) {
    ByteWriter w;
    w.u8(static_cast<uint8_t>(MessageType::RsParity)).u32(static_cast<uint32_t>(15 + shard.size()));
    w.u32(seq).u32(frame).u16(first).u16(count).u8(k).u8(m).u8(j).bytes(shard);
    return w.take();
}

std::vector<uint8_t> WithSequence(std::vector<uint8_t> message, uint32_t frame) {
    StoreU32(&message[5 + 4], frame);  // frame number of any of the three video messages
    return message;
}

}  // namespace

TEST(Reassembly, EverySingleLossInAnXorGroupIsRebuiltWithItsLength) {
    std::mt19937 rng(10);
    // Ten fragments, the last one short, in groups [0..3] [4..7] [8..9].
    SentFrame f = MakeFrame(rng, 9 * 1078 + 77, 5, kFrameFlagIdr, Xor(4));
    ASSERT_EQ(f.parity.size(), 3u);
    for (size_t lost = 0; lost < 10; ++lost) {
        auto got = Deliver(f, {lost});
        ASSERT_TRUE(got) << lost;
        EXPECT_EQ(*got, f.payload) << lost;
    }
    // One loss in each group at once.
    auto got = Deliver(f, {1, 6, 9});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, f.payload);
}

TEST(Reassembly, TwoLossesInOneXorGroupRebuildNothingThere) {
    std::mt19937 rng(11);
    SentFrame f = MakeFrame(rng, 9 * 1078 + 77, 5, 0, Xor(4));
    VideoReassemblyStore store;
    for (size_t i = 0; i < 10; ++i) {
        if (i != 4 && i != 7 && i != 9) Feed(store, f.fragments[i]);
    }
    for (const auto& p : f.parity) Feed(store, p);
    const ReassemblyFrame* frame = store.Find(5);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(store.rebuiltCount(), 1u);  // only fragment 9 of the last group
    EXPECT_EQ(frame->filled, 8);
    EXPECT_TRUE(frame->slots[4].empty());
    EXPECT_TRUE(frame->slots[7].empty());
    EXPECT_FALSE(store.HandOn(5));
}

TEST(Reassembly, ReedSolomonRebuildsAnyThreeOfEightButNotFour) {
    std::mt19937 rng(12);
    // 60 fragments, as a typical frame: groups of 8, the last of 4.
    SentFrame f = MakeFrame(rng, 59 * 1078 + 500, 3, 0, Rs(8, 3));
    ASSERT_EQ(f.fragments.size(), 60u);
    ASSERT_EQ(f.parity.size(), 8u * 3);
    int combos = 0;
    for (size_t a = 0; a < 8; ++a) {
        for (size_t b = a + 1; b < 8; ++b) {
            for (size_t c = b + 1; c < 8; ++c) {
                auto got = Deliver(f, {a, b, c, 56 + a % 4});  // and one in the short last group
                ASSERT_TRUE(got) << a << b << c;
                ASSERT_EQ(*got, f.payload);
                ++combos;
            }
        }
    }
    EXPECT_EQ(combos, 56);
    // Two data fragments and one parity shard lost is still three erasures.
    EXPECT_TRUE(Deliver(f, {0, 5}, {1}));
    EXPECT_FALSE(Deliver(f, {0, 1, 2, 3}));
    EXPECT_FALSE(Deliver(f, {0, 1, 2}, {0}));
}

TEST(Reassembly, AFrameRebuiltFromParityAloneHasNoFlags) {
    std::mt19937 rng(13);
    SentFrame f = MakeFrame(rng, 500, 1, kFrameFlagIdr, Xor(1));
    VideoReassemblyStore store;
    orlith::test::LogCapture capture;
    Feed(store, f.parity[0], Ready(4242));
    const ReassemblyFrame* frame = store.Find(1);
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->complete());
    EXPECT_EQ(frame->flags, 0);
    EXPECT_EQ(frame->completedUs, 4242u);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"1|ViewerSession|Video FEC rebuilt 1 fragment(s) so far."});
    EXPECT_EQ(store.HandOn(1)->payload, f.payload);
}

TEST(Reassembly, StaleMessagesAreReportedButNotStored) {
    std::mt19937 rng(14);
    SentFrame f5 = MakeFrame(rng, 3000, 5, kFrameFlagIdr, Xor(2), 100);
    VideoReassemblyStore store;
    for (const auto& m : f5.fragments) Feed(store, m);
    ASSERT_TRUE(store.HandOn(5));
    EXPECT_TRUE(store.started());
    EXPECT_EQ(store.lastHandedOn(), 5u);

    // Parity for the frame handed on and for an older one: ignored, still acknowledged.
    for (uint32_t frame : {5u, 4u}) {
        auto r = Feed(store, WithSequence(f5.parity[0], frame));
        EXPECT_TRUE(r.report);
        EXPECT_EQ(r.sequence, 103u);
        auto d = Feed(store, WithSequence(f5.fragments[0], frame));
        EXPECT_TRUE(d.report);
        EXPECT_EQ(d.sequence, 100u);
    }
    EXPECT_TRUE(store.frames().empty());
    // Frame 6 is newer: stored.
    Feed(store, WithSequence(f5.fragments[0], 6));
    EXPECT_NE(store.Find(6), nullptr);
}

TEST(Reassembly, GatesDecideBetweenIgnoredAndReported) {
    std::mt19937 rng(15);
    SentFrame f = MakeFrame(rng, 2000, 8, 0, Xor(2), 50);
    SentFrame r = MakeFrame(rng, 2000, 8, 0, Rs(2, 2), 60);
    auto patched = [](std::vector<uint8_t> m, size_t at, uint8_t v) {
        m[5 + at] = v;
        return m;
    };
    auto grown = [](std::vector<uint8_t> m, size_t size) {
        m.resize(5 + size, 0);
        return m;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> message;
        ArrivalContext context;
        bool reported;
        bool stored;
    };
    const Case cases[] = {
        {"fragment, video path off", f.fragments[0], {false, true, 1}, false, false},
        {"fragment, host size unknown", f.fragments[0], {true, false, 1}, false, false},
        {"fragment, index not below count", patched(f.fragments[0], 8, 2), Ready(), false, false},
        {"fragment, count zero", patched(f.fragments[0], 10, 0), Ready(), false, false},
        {"fragment, 13 bytes", grown(f.fragments[0], 13), Ready(), true, false},
        {"fragment, 1093 bytes", grown(f.fragments[0], 1093), Ready(), true, true},
        {"fragment, 1094 bytes", grown(f.fragments[0], 1094), Ready(), true, false},
        {"xor, k 0", patched(f.parity[0], 12, 0), Ready(), false, false},
        {"xor, k 33", patched(f.parity[0], 12, 33), Ready(), false, false},
        {"xor, first + k past count", patched(f.parity[0], 8, 1), Ready(), false, false},
        {"xor, 1096 bytes", grown(f.parity[0], 1096), Ready(), false, false},
        {"xor, host size unknown", f.parity[0], {true, false, 1}, false, false},
        {"xor, accepted", f.parity[0], Ready(), true, true},
        {"rs, j = m", patched(r.parity[0], 14, 2), Ready(), false, false},
        {"rs, m 5", patched(r.parity[0], 13, 5), Ready(), false, false},
        {"rs, 17 bytes", grown(r.parity[0], 17), Ready(), false, false},
        {"rs, 1098 bytes", grown(r.parity[0], 1098), Ready(), false, false},
        {"rs, accepted", r.parity[1], Ready(), true, true},
    };
    for (const auto& c : cases) {
        VideoReassemblyStore store;
        auto result = Feed(store, c.message, c.context);
        EXPECT_EQ(result.report, c.reported) << c.name;
        EXPECT_EQ(store.Find(8) != nullptr, c.stored) << c.name;
    }
}

TEST(Reassembly, MismatchedCountsAndDuplicatesAreIgnored) {
    std::mt19937 rng(16);
    SentFrame three = MakeFrame(rng, 3 * 1078, 2, kFrameFlagIdr, Xor(3));
    SentFrame two = MakeFrame(rng, 2 * 1078, 2, kFrameFlagLtrStored, Xor(2));
    VideoReassemblyStore store;
    Feed(store, three.fragments[0]);
    EXPECT_TRUE(Feed(store, two.fragments[1]).report);  // count 2 against the entry's 3
    EXPECT_TRUE(Feed(store, two.parity[0]).report);
    Feed(store, WithSequence(two.fragments[0], 2));  // same slot again, other bytes
    const ReassemblyFrame* frame = store.Find(2);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->filled, 1);
    EXPECT_TRUE(frame->xorGroups.empty());
    EXPECT_EQ(frame->flags, kFrameFlagIdr);
    Feed(store, three.fragments[1]);
    Feed(store, three.fragments[2], Ready(9000));
    EXPECT_TRUE(frame->complete());
    EXPECT_EQ(frame->completedUs, 9000u);
    EXPECT_EQ(store.HandOn(2)->payload, three.payload);
}

TEST(Reassembly, KeepsSixteenFramesAndRunsDeliveryBeforeTrimming) {
    std::mt19937 rng(17);
    VideoReassemblyStore store;
    std::vector<SentFrame> frames;
    for (uint32_t n = 1; n <= 17; ++n) frames.push_back(MakeFrame(rng, n == 17 ? 500 : 2000, n, 0, {}));
    for (uint32_t n = 1; n <= 16; ++n) Feed(store, frames[n - 1].fragments[0]);
    EXPECT_EQ(store.frames().size(), 16u);

    // The hook sees the frame that became complete while the store still holds 17 entries.
    size_t seen = 0;
    bool completeInHook = false;
    Feed(store, frames[16].fragments[0], Ready(), [&] {
        seen = store.frames().size();
        completeInHook = store.Find(17) && store.Find(17)->complete();
    });
    EXPECT_EQ(seen, 17u);
    EXPECT_TRUE(completeInHook);
    EXPECT_EQ(store.frames().size(), 16u);
    EXPECT_EQ(store.Find(1), nullptr);  // the smallest number went
    EXPECT_NE(store.Find(2), nullptr);

    // Handing on frame 17 drops everything not newer.
    ASSERT_TRUE(store.HandOn(17));
    EXPECT_TRUE(store.frames().empty());
    EXPECT_FALSE(store.HandOn(17));
}

TEST(Reassembly, HandOnComparesFrameNumbersAcrossTheWrap) {
    std::mt19937 rng(18);
    VideoReassemblyStore store;
    SentFrame late = MakeFrame(rng, 100, 0xFFFFFFFF, 0, {});
    SentFrame wrapped = MakeFrame(rng, 100, 1, 0, {});
    SentFrame older = MakeFrame(rng, 100, 0xFFFFFFF0, 0, {});
    Feed(store, late.fragments[0]);
    Feed(store, wrapped.fragments[0]);
    Feed(store, older.fragments[0]);
    ASSERT_TRUE(store.HandOn(0xFFFFFFFF));
    EXPECT_NE(store.Find(1), nullptr);  // 1 follows 0xFFFFFFFF
    EXPECT_EQ(store.Find(0xFFFFFFF0), nullptr);
}

TEST(Reassembly, RebuiltCountIsLoggedForTheFirstThreeAndEveryFiftieth) {
    std::mt19937 rng(19);
    VideoReassemblyStore store;
    std::vector<uint64_t> logged;
    for (uint32_t n = 1; n <= 100; ++n) {
        SentFrame f = MakeFrame(rng, 1200, n, 0, Xor(2), n * 10);
        Feed(store, f.fragments[0]);
        orlith::test::LogCapture capture;
        Feed(store, f.parity[0]);
        auto lines = capture.lines();
        if (!lines.empty()) {
            EXPECT_EQ(lines, std::vector<std::string>{"1|ViewerSession|Video FEC rebuilt " + std::to_string(n) +
                                                      " fragment(s) so far."});
            logged.push_back(n);
        }
        ASSERT_TRUE(store.HandOn(n));
    }
    EXPECT_EQ(logged, (std::vector<uint64_t>{1, 2, 3, 50, 100}));
}

TEST(Reassembly, RandomLossWithinTheCodesPowerAlwaysRebuildsTheFrame) {
    // ORLITH_TEST_SEED runs a failure seen once again.
    const char* fixed = std::getenv("ORLITH_TEST_SEED");
    const uint32_t seed =
        fixed && *fixed ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
    std::printf("seed %u (ORLITH_TEST_SEED=%u runs it again)\n", seed, seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int iteration = 0; iteration < 300; ++iteration) {
        const size_t size = 1 + rng() % (70 * 1078);
        const bool rs = rng() % 2;
        const unsigned k = rs ? 1 + rng() % 20 : 1 + rng() % 32;
        const unsigned m = rs ? 1 + rng() % 4 : 0;
        SentFrame f =
            MakeFrame(rng, size, 1 + rng() % 1000, static_cast<uint8_t>(rng() % 8), rs ? Rs(k, m) : Xor(k), rng());
        const size_t count = f.fragments.size();
        const size_t groups = (count + k - 1) / k;

        // Per group, lose data and parity messages together up to what the group can repair.
        std::vector<std::vector<uint8_t>> sent;
        for (size_t g = 0; g < groups; ++g) {
            const size_t first = g * k, n = std::min<size_t>(k, count - first);
            const size_t shards = rs ? m : 1;
            std::vector<size_t> members(n + shards);
            for (size_t i = 0; i < members.size(); ++i) members[i] = i;
            std::shuffle(members.begin(), members.end(), rng);
            const size_t lose = rng() % (shards + 1);
            for (size_t i = lose; i < members.size(); ++i) {
                const size_t member = members[i];
                sent.push_back(member < n ? f.fragments[first + member] : f.parity[g * shards + member - n]);
            }
        }
        std::shuffle(sent.begin(), sent.end(), rng);
        VideoReassemblyStore store;
        for (const auto& message : sent) {
            ASSERT_TRUE(Feed(store, message).report);
        }
        auto handed = store.HandOn(f.number);
        ASSERT_TRUE(handed) << "iteration " << iteration << " size " << size << (rs ? " rs k=" : " xor k=") << k
                            << " m=" << m;
        ASSERT_EQ(handed->payload, f.payload) << "iteration " << iteration;
    }
}

// A parity whose lengths field cancels over the present slices (or names more bytes than it has)
// rebuilds nothing and completes no frame; the group can never rebuild, so it is not kept. The
// true parity, sent after it, still rebuilds.
TEST(Reassembly, XorGroupThatCannotRebuildIsDroppedAndRebuildsNothing) {
    std::mt19937 rng(20);
    SentFrame f = MakeFrame(rng, 3 * 1078 + 500, 7, 0, Xor(4));  // 4 fragments, one group
    ASSERT_EQ(f.parity.size(), 1u);
    const uint16_t present = 1078 ^ 1078 ^ 500;  // fragments 0, 1 and 3; 2 is lost
    auto parityBytes = std::vector<uint8_t>(f.parity[0].begin() + 5 + 15, f.parity[0].end());
    struct Case {
        const char* what;
        uint16_t lengths;
        bool rebuilds;
    } cases[] = {
        {"lengths XOR to 0", present, false},
        {"one byte more than the parity holds", static_cast<uint16_t>(present ^ 1079), false},
        {"the true lengths", static_cast<uint16_t>(present ^ 1078), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VideoReassemblyStore store;
        for (size_t i : {0, 1, 3}) Feed(store, f.fragments[i]);
        Feed(store, XorMessage(7, 0, 4, 4, c.lengths, parityBytes));
        const ReassemblyFrame* frame = store.Find(7);
        ASSERT_NE(frame, nullptr);
        EXPECT_TRUE(frame->xorGroups.empty());
        EXPECT_EQ(frame->parityBytes, 0u);
        EXPECT_EQ(store.rebuiltCount(), c.rebuilds ? 1u : 0u);
        EXPECT_EQ(frame->complete(), c.rebuilds);
        auto handed = store.HandOn(7);
        EXPECT_EQ(handed.has_value(), c.rebuilds);
        if (!c.rebuilds) {
            Feed(store, f.parity[0]);
            handed = store.HandOn(7);
            ASSERT_TRUE(handed);
        }
        EXPECT_EQ(handed->payload, f.payload);
    }
}

// A group announced over groups of the same kind replaces them, so a fragment belongs to one
// XOR and one RS group at most and an arrival has at most those two to try.
TEST(Reassembly, OverlappingGroupsReplaceTheOnesTheyCover) {
    std::vector<uint8_t> parity(100, 0x11), shard(102, 0x22);
    VideoReassemblyStore store;
    auto firsts = [&](auto& groups) {
        std::vector<uint16_t> out;
        for (const auto& [first, g] : groups) out.push_back(first);
        return out;
    };
    // No data at all: every group has more gaps than it can fill and is kept.
    Feed(store, XorMessage(3, 0, 32, 4, 0, parity));
    Feed(store, XorMessage(3, 2, 32, 4, 0, parity));  // over [0, 4)
    Feed(store, XorMessage(3, 6, 32, 4, 0, parity));  // beside [2, 6)
    const ReassemblyFrame* frame = store.Find(3);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(firsts(frame->xorGroups), (std::vector<uint16_t>{2, 6}));
    Feed(store, XorMessage(3, 4, 32, 4, 0, parity));  // over both
    EXPECT_EQ(firsts(frame->xorGroups), (std::vector<uint16_t>{4}));
    Feed(store, XorMessage(3, 0, 32, 32, 0, parity));  // over everything
    EXPECT_EQ(firsts(frame->xorGroups), (std::vector<uint16_t>{0}));

    Feed(store, RsMessage(3, 0, 32, 8, 2, 0, shard));
    Feed(store, RsMessage(3, 7, 32, 8, 2, 0, shard));  // over [0, 8) by one fragment
    Feed(store, RsMessage(3, 15, 32, 8, 2, 0, shard));
    EXPECT_EQ(firsts(frame->rsGroups), (std::vector<uint16_t>{7, 15}));
    Feed(store, RsMessage(3, 14, 32, 2, 2, 0, shard));  // its last fragment is 15's first
    EXPECT_EQ(firsts(frame->rsGroups), (std::vector<uint16_t>{14}));
    EXPECT_EQ(frame->xorGroups.size(), 1u);  // the kinds do not replace each other
    EXPECT_EQ(frame->parityBytes, 100u + 102u);
}

// The flood that once cost the viewer minutes (measured by bench_reassembly_flood): a group at
// every first index, each window holding one gap, none able to rebuild. Each is tried once, when
// it comes, and dropped; nothing accumulates.
TEST(Reassembly, AParityFloodLeavesNothingBehind) {
    constexpr uint16_t kCount = 512;
    std::vector<uint8_t> slice(1078, 0x33), parity(1080, 0x44);
    VideoReassemblyStore store;
    for (uint16_t i = 0; i < kCount; ++i)
        if (i % 32 != 31) Feed(store, FragmentMessage(9, i, kCount, slice));
    for (uint16_t first = 0; first + 32 <= kCount; ++first) {
        Feed(store, XorMessage(9, first, kCount, 32, 1078, parity));  // 31 lengths of 1078: XOR 0
        ASSERT_TRUE(store.Find(9)->xorGroups.empty()) << first;
    }
    // The same with Reed-Solomon groups of 251 that decode to a shard of length 0.
    VideoReassemblyStore rs;
    constexpr uint16_t kRsCount = 300;
    const size_t shardLength = 1080;
    std::vector<uint8_t> data(shardLength, 0), zero(shardLength, 0);
    StoreU16(data.data(), 1078);
    std::copy(slice.begin(), slice.end(), data.begin() + 2);
    for (uint16_t i = 0; i < kRsCount; ++i)
        if (i % 251 != 250) Feed(rs, FragmentMessage(9, i, kRsCount, slice));
    for (uint16_t first = 0; first + 251 <= kRsCount; ++first) {
        std::vector<std::span<const uint8_t>> shards;
        for (size_t i = first; i < first + 251u; ++i) shards.emplace_back(i % 251 == 250 ? zero : data);
        std::vector<std::vector<uint8_t>> out;
        ASSERT_TRUE(RsEncode(shards, shardLength, 1, out));
        Feed(rs, RsMessage(9, first, kRsCount, 251, 1, 0, out[0]));
        ASSERT_TRUE(rs.Find(9)->rsGroups.empty()) << first;
    }
    EXPECT_EQ(rs.Find(9)->parityBytes, 0u);
    EXPECT_EQ(rs.rebuiltCount(), 0u);
}

// Parity a frame holds is bounded by its fragment count (kept groups alone stay below it; XOR and
// RS groups over the same fragments can pass it), and the store by its byte budget.
TEST(Reassembly, ParityPerFrameAndBytesPerStoreAreBounded) {
    orlith::test::LogCapture log;
    VideoReassemblyStore store;
    ASSERT_EQ(VideoReassemblyStore::MaxParityBytes(8), 8656u);
    // An 8-fragment frame with no data: XOR pairs and RS groups of 4 with 3 shards all stay.
    std::vector<uint8_t> full(1080, 0x55), shard(1082, 0x66), small(364, 0x67);
    for (uint16_t first = 0; first < 6; first += 2) Feed(store, XorMessage(4, first, 8, 2, 0, full));
    Feed(store, XorMessage(4, 6, 8, 2, 0, std::vector<uint8_t>(1076, 0x55)));
    for (uint8_t j = 0; j < 3; ++j) Feed(store, RsMessage(4, 0, 8, 4, 4, j, shard));
    for (uint8_t j = 0; j < 3; ++j) Feed(store, RsMessage(4, 4, 8, 4, 4, j, small));
    const ReassemblyFrame* frame = store.Find(4);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->parityBytes, 3 * 1080u + 1076 + 3 * 1082 + 3 * 364);  // 8654
    EXPECT_FALSE(log.Contains("Dropped video parity"));
    // Replacing the 1076 parity bytes: 1079 would make 8657, past the bound; 1078 makes 8656.
    Feed(store, XorMessage(4, 6, 8, 2, 0, std::vector<uint8_t>(1079, 0x55)));
    EXPECT_EQ(frame->parityBytes, 8654u);
    EXPECT_EQ(frame->xorGroups.at(6).parity.size(), 1076u);
    EXPECT_TRUE(log.Contains("Dropped video parity for frame 4: the frame holds 8654 parity bytes already."));
    Feed(store, XorMessage(4, 6, 8, 2, 0, std::vector<uint8_t>(1078, 0x55)));
    EXPECT_EQ(frame->parityBytes, 8656u);
    EXPECT_EQ(frame->xorGroups.at(6).parity.size(), 1078u);

    // Eight frames of 4096 fragments, each one short of complete, pass 32 MiB: the oldest go.
    VideoReassemblyStore big;
    std::vector<uint8_t> slice(1078, 0x77);
    std::vector<uint8_t> message = FragmentMessage(0, 0, 4096, slice);
    for (uint32_t number = 1; number <= 8; ++number) {
        for (uint16_t i = 0; i + 1 < 4096; ++i) {
            StoreU32(&message[5 + 4], number);
            StoreU16(&message[5 + 8], i);
            Feed(big, message);
            ASSERT_LE(big.bytesHeld(), VideoReassemblyStore::kMaxStoreBytes);
        }
    }
    EXPECT_EQ(big.frames().size(), 7u);
    EXPECT_EQ(big.Find(1), nullptr);
    EXPECT_NE(big.Find(8), nullptr);
    EXPECT_TRUE(log.Contains("over its 33554432; dropping the oldest frames."));
    size_t sum = 0;
    for (const auto& [n, fr] : big.frames()) sum += fr.bytes;
    EXPECT_EQ(sum, big.bytesHeld());
}

// k + m = 255 is the largest group; at 256 the shard is neither stored nor reported.
TEST(Reassembly, ReedSolomonGroupsUpTo255Shards) {
    const std::vector<uint8_t> shard(102, 0x12);
    struct Case {
        uint8_t k, m;
        bool taken;
    } cases[] = {{251, 4, true}, {252, 4, false}, {254, 1, true}, {255, 1, false}, {253, 2, true}, {254, 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.k) + " + " + std::to_string(c.m));
        VideoReassemblyStore store;
        auto r = Feed(store, RsMessage(2, 0, 255, c.k, c.m, 0, shard, 77));
        EXPECT_EQ(r.report, c.taken);
        ASSERT_EQ(store.Find(2) != nullptr, c.taken);
        if (c.taken) {
            EXPECT_EQ(store.Find(2)->rsGroups.size(), 1u);
        }
    }
}

// Two shards of one group with the same k and m but another shard length: the later shape
// replaces the earlier one, and the group then recovers from shards of that shape.
TEST(Reassembly, ReedSolomonShardOfAnotherLengthStartsTheGroupAnew) {
    std::mt19937 rng(21);
    SentFrame f = MakeFrame(rng, 1078 + 600, 6, 0, Rs(2, 2));  // 2 fragments, 2 shards of 1080
    ASSERT_EQ(f.parity.size(), 2u);
    VideoReassemblyStore store;
    // Both data fragments lost; first a shard 0 of 600 bytes that belongs to no real group.
    Feed(store, RsMessage(6, 0, 2, 2, 2, 0, std::vector<uint8_t>(600, 0x99)));
    const ReassemblyFrame* frame = store.Find(6);
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(frame->rsGroups.size(), 1u);
    EXPECT_EQ(frame->rsGroups.at(0).shardLength, 600u);
    Feed(store, f.parity[1]);  // shard 1 of the true shape
    ASSERT_EQ(frame->rsGroups.size(), 1u);
    EXPECT_EQ(frame->rsGroups.at(0).shardLength, 1080u);
    EXPECT_TRUE(frame->rsGroups.at(0).shards[0].empty());
    EXPECT_FALSE(frame->complete());
    Feed(store, f.parity[0]);
    ASSERT_TRUE(frame->complete());
    EXPECT_EQ(store.HandOn(6)->payload, f.payload);
}
