#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "base/Bytes.h"
#include "support/TestSupport.h"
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
    const uint32_t seed = std::random_device{}();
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
