#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/Bytes.h"
#include "transport/Gf256.h"
#include "transport/ParityFec.h"
#include "transport/VideoFragments.h"
#include "transport/WireProtocol.h"

using namespace brelin;

namespace {

// Shift-and-add multiplication modulo 0x11D, independent of the tables.
uint8_t SlowMul(uint8_t a, uint8_t b) {
    unsigned r = 0, x = a;
    for (int i = 0; i < 8; ++i) {
        if (b & (1 << i)) r ^= x;
        x <<= 1;
        if (x & 0x100) x ^= 0x11D;
    }
    return static_cast<uint8_t>(r);
}

std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

}  // namespace

TEST(Gf256, TablesMatchPolynomialArithmetic) {
    const auto& t = gf256::GetTables();
    EXPECT_EQ(t.exp[0], 1);
    EXPECT_EQ(t.exp[8], 0x1D);  // x^8 = x^4 + x^3 + x^2 + 1
    EXPECT_EQ(t.exp[255], 1);
    EXPECT_EQ(t.exp[511 - 255], t.exp[511]);
    for (unsigned a = 0; a < 256; ++a) {
        for (unsigned b = 0; b < 256; ++b) {
            ASSERT_EQ(gf256::Mul(a, b), SlowMul(a, b)) << a << "*" << b;
        }
        if (a) {
            EXPECT_EQ(gf256::Mul(a, gf256::Inv(a)), 1) << a;
        }
    }
    // Cauchy coefficient: inverse of ((n + j) XOR i).
    EXPECT_EQ(gf256::CauchyCoefficient(8, 2, 3), gf256::Inv(10 ^ 3));
}

TEST(Gf256, RowOperationsMatchBytewiseProducts) {
    // Lengths on both sides of the vector path's threshold, with tails.
    std::mt19937 rng(5);
    for (size_t length : {0, 1, 15, 63, 64, 65, 100, 1080, 1082}) {
        for (unsigned c : {0u, 1u, 2u, 0x53u, 0x8eu, 255u}) {
            auto src = RandomBytes(rng, length);
            auto dst = RandomBytes(rng, length);
            auto expect = dst;
            for (size_t p = 0; p < length; ++p) expect[p] ^= SlowMul(static_cast<uint8_t>(c), src[p]);
            gf256::MulAddRow(dst.data(), src.data(), length, static_cast<uint8_t>(c));
            ASSERT_EQ(dst, expect) << "length " << length << " c " << c;

            auto row = src;
            gf256::ScaleRow(row.data(), length, static_cast<uint8_t>(c));
            for (size_t p = 0; p < length; ++p) ASSERT_EQ(row[p], SlowMul(static_cast<uint8_t>(c), src[p])) << p;
        }
    }
}

TEST(Fragmentation, CountsAndSliceSizes) {
    struct Case {
        size_t payload;
        size_t fragments;
        size_t lastSlice;
    };
    const Case cases[] = {
        {1, 1, 1},
        {1078, 1, 1078},
        {1079, 2, 1},
        {4096 * 1078, 4096, 1078},
        {4096 * 1078 + 1, 0, 0},  // one byte over the limit: the frame is not sent at all
        {0, 0, 0},
    };
    std::mt19937 rng(1);
    for (const auto& c : cases) {
        auto payload = RandomBytes(rng, c.payload);
        auto frags = FragmentVideoFrame(payload, 77, kFrameFlagIdr, 1000);
        ASSERT_EQ(frags.size(), c.fragments) << c.payload;
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < frags.size(); ++i) {
            const auto& m = frags[i];
            ASSERT_LE(m.size(), 1096u);
            EXPECT_EQ(m[0], 13);
            EXPECT_EQ(LoadU32(&m[1]), m.size() - 5);
            auto h = ParseVideoFragment(std::span<const uint8_t>(m).subspan(5));
            ASSERT_TRUE(h);
            EXPECT_EQ(h->sequence, 1000 + i);
            EXPECT_EQ(h->frameNumber, 77u);
            EXPECT_EQ(h->index, i);
            EXPECT_EQ(h->count, frags.size());
            EXPECT_EQ(h->flags, kFrameFlagIdr);
            EXPECT_EQ(h->slice.size(), i + 1 == frags.size() ? c.lastSlice : 1078u);
            joined.insert(joined.end(), h->slice.begin(), h->slice.end());
        }
        if (c.fragments) {
            EXPECT_EQ(joined, payload);
        }
    }
}

TEST(Fragmentation, PoolRecyclesBoundedBuffers) {
    FragmentBufferPool pool;
    std::vector<uint8_t> payload(3 * 1078, 1);
    auto frags = FragmentVideoFrame(payload, 1, 0, 1, &pool);
    const uint8_t* first = frags[0].data();
    for (auto& f : frags) pool.Return(std::move(f));
    EXPECT_EQ(pool.size(), 3u);
    // The most recently returned buffer comes back first, emptied but with its memory.
    auto again = FragmentVideoFrame(std::vector<uint8_t>(10, 2), 2, 0, 1, &pool);
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_NE(again[0].data(), first);
    EXPECT_EQ(again[0].size(), 5u + 13 + 10);

    std::vector<uint8_t> big;
    big.reserve(4097);
    pool.Return(std::move(big));
    EXPECT_EQ(pool.size(), 2u);
    for (int i = 0; i < 1100; ++i) {
        std::vector<uint8_t> b;
        b.reserve(64);
        pool.Return(std::move(b));
    }
    EXPECT_EQ(pool.size(), FragmentBufferPool::kMaxBuffers);
}

TEST(XorParity, TenFragmentsInGroupsOfFour) {
    std::mt19937 rng(2);
    auto payload = RandomBytes(rng, 9 * 1078 + 100);
    const uint32_t S = 500;
    auto frags = FragmentVideoFrame(payload, 9, 0, S);
    ASSERT_EQ(frags.size(), 10u);
    auto parity = BuildXorParity(MessageSpans(frags), 4, S + 10);
    ASSERT_EQ(parity.size(), 3u);
    const uint16_t firsts[] = {0, 4, 8};
    const uint8_t ks[] = {4, 4, 2};
    for (size_t g = 0; g < 3; ++g) {
        const auto& m = parity[g];
        EXPECT_EQ(m[0], 14);
        auto h = ParseXorParity(std::span<const uint8_t>(m).subspan(5));
        ASSERT_TRUE(h);
        EXPECT_EQ(h->sequence, S + 10 + g);
        EXPECT_EQ(h->frameNumber, 9u);
        EXPECT_EQ(h->first, firsts[g]);
        EXPECT_EQ(h->count, 10);
        EXPECT_EQ(h->k, ks[g]);
        EXPECT_EQ(h->parity.size(), 1078u);
        EXPECT_EQ(LoadU32(&m[1]), 15u + 1078);
    }
    // The last group: lengths 1078 ^ 100, parity = slice 8 ^ (slice 9 zero-padded).
    auto h = ParseXorParity(std::span<const uint8_t>(parity[2]).subspan(5));
    EXPECT_EQ(h->lengths, 1078 ^ 100);
    for (size_t p = 0; p < 1078; ++p) {
        uint8_t expect = payload[8 * 1078 + p] ^ (p < 100 ? payload[9 * 1078 + p] : 0);
        ASSERT_EQ(h->parity[p], expect) << p;
    }
}

TEST(XorParity, RejectedConfigurationsGiveNoParity) {
    auto frags = FragmentVideoFrame(std::vector<uint8_t>(5000, 3), 1, 0, 1);
    auto spans = MessageSpans(frags);
    EXPECT_TRUE(BuildXorParity(spans, 0, 10).empty());
    EXPECT_TRUE(BuildXorParity(spans, 33, 10).empty());
    EXPECT_EQ(BuildXorParity(spans, 32, 10).size(), 1u);
    std::vector<uint8_t> cut(frags[1].begin(), frags[1].begin() + 17);  // shorter than its 18-byte prefix
    spans[1] = cut;
    EXPECT_TRUE(BuildXorParity(spans, 2, 10).empty());
    EXPECT_TRUE(BuildXorParity({}, 2, 10).empty());
}

TEST(RsParity, NumberingAndLimits) {
    std::mt19937 rng(3);
    auto frags = FragmentVideoFrame(RandomBytes(rng, 11 * 1078 - 7), 4, 0, 20);
    ASSERT_EQ(frags.size(), 11u);
    auto spans = MessageSpans(frags);
    auto parity = BuildRsParity(spans, 8, 3, 31);
    ASSERT_EQ(parity.size(), 6u);  // groups [0..7] and [8..10], three shards each
    for (size_t n = 0; n < parity.size(); ++n) {
        auto h = ParseRsParity(std::span<const uint8_t>(parity[n]).subspan(5));
        ASSERT_TRUE(h);
        EXPECT_EQ(parity[n][0], 16);
        EXPECT_EQ(h->sequence, 31 + n);
        EXPECT_EQ(h->first, n < 3 ? 0 : 8);
        EXPECT_EQ(h->k, n < 3 ? 8 : 3);
        EXPECT_EQ(h->m, 3);
        EXPECT_EQ(h->j, n % 3);
        EXPECT_EQ(h->shard.size(), 1078u + 2);
    }
    EXPECT_TRUE(BuildRsParity(spans, 0, 2, 1).empty());
    EXPECT_TRUE(BuildRsParity(spans, 8, 0, 1).empty());
    EXPECT_TRUE(BuildRsParity(spans, 8, 5, 1).empty());
    EXPECT_TRUE(BuildRsParity(spans, 252, 4, 1).empty());  // k + m = 256
    EXPECT_EQ(BuildRsParity(spans, 251, 4, 1).size(), 4u);
}

TEST(ReedSolomon, AnyThreeLossesOfEightAreRebuiltFourAreNot) {
    std::mt19937 rng(4);
    constexpr size_t k = 8, m = 3, L = 300;
    std::vector<std::vector<uint8_t>> data;
    std::vector<std::span<const uint8_t>> views;
    for (size_t i = 0; i < k; ++i) data.push_back(RandomBytes(rng, L));
    for (auto& d : data) views.emplace_back(d);
    std::vector<std::vector<uint8_t>> parity;
    ASSERT_TRUE(RsEncode(views, L, m, parity));
    ASSERT_EQ(parity.size(), m);

    // Every pattern of up to m erasures over the k + m shards is repaired; more are not.
    for (unsigned mask = 1; mask < (1u << (k + m)); ++mask) {
        const int lost = __builtin_popcount(mask);
        std::vector<std::vector<uint8_t>> shards(data);
        shards.insert(shards.end(), parity.begin(), parity.end());
        std::vector<uint8_t> present(k + m, 1);
        unsigned lostData = 0;
        for (size_t i = 0; i < k + m; ++i) {
            if (mask & (1u << i)) {
                present[i] = 0;
                shards[i].clear();
                if (i < k) ++lostData;
            }
        }
        const bool ok = RsDecode(shards, present, k, L);
        const unsigned parityLeft = m - (lost - lostData);
        ASSERT_EQ(ok, lostData <= parityLeft) << mask;
        if (ok) {
            for (size_t i = 0; i < k; ++i) ASSERT_EQ(shards[i], data[i]) << mask << " shard " << i;
        }
        if (lost <= static_cast<int>(m)) {
            ASSERT_TRUE(ok) << mask;
        }
    }
}

TEST(ReedSolomon, EncoderAndDecoderRejectBadShapes) {
    std::vector<uint8_t> a(10, 1), b(9, 2);
    std::vector<std::span<const uint8_t>> views = {a};
    std::vector<std::vector<uint8_t>> parity;
    EXPECT_FALSE(RsEncode({}, 10, 2, parity));
    EXPECT_FALSE(RsEncode(views, 10, 0, parity));
    std::vector<std::span<const uint8_t>> many(254, a);
    EXPECT_FALSE(RsEncode(many, 10, 2, parity));  // 256 shards
    EXPECT_TRUE(RsEncode(std::span(many).first(253), 10, 2, parity));
    views.push_back(b);
    EXPECT_FALSE(RsEncode(views, 10, 1, parity));  // a data shard of the wrong length
    EXPECT_TRUE(parity.empty());

    // A parity shard of the wrong length fails the decode and changes nothing.
    std::vector<std::vector<uint8_t>> shards = {a, {}, std::vector<uint8_t>(9, 0)};
    std::vector<uint8_t> present = {1, 0, 1};
    EXPECT_FALSE(RsDecode(shards, present, 2, 10));
    EXPECT_EQ(present[1], 0);
}

// The decoder works up to the encoder's own limit of 255 shards, with one loss and with as many
// as there is parity; at 256 both refuse.
TEST(ReedSolomon, DecodesAtTheLargestShapeTheEncoderMakes) {
    std::mt19937 rng(5);
    constexpr size_t L = 40;
    struct Case {
        size_t k, m, lost;
        bool ok;
    } cases[] = {{251, 4, 1, true}, {251, 4, 4, true}, {254, 1, 1, true}, {253, 2, 2, true}, {251, 4, 5, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.k) + "+" + std::to_string(c.m) + " losing " + std::to_string(c.lost));
        std::vector<std::vector<uint8_t>> data;
        for (size_t i = 0; i < c.k; ++i) data.push_back(RandomBytes(rng, L));
        std::vector<std::span<const uint8_t>> views(data.begin(), data.end());
        std::vector<std::vector<uint8_t>> parity;
        ASSERT_TRUE(RsEncode(views, L, static_cast<unsigned>(c.m), parity));
        std::vector<std::vector<uint8_t>> shards(data);
        shards.insert(shards.end(), parity.begin(), parity.end());
        std::vector<uint8_t> present(c.k + c.m, 1);
        for (size_t n = 0; n < c.lost; ++n) {
            const size_t i = (n * 97 + 13) % c.k;  // spread over the group
            shards[i].clear();
            present[i] = 0;
        }
        ASSERT_EQ(RsDecode(shards, present, c.k, L), c.ok);
        if (c.ok) {
            for (size_t i = 0; i < c.k; ++i) ASSERT_EQ(shards[i], data[i]) << i;
        }
    }
    // 252 + 4 = 256 shards: neither end takes it.
    std::vector<std::vector<uint8_t>> data(252, std::vector<uint8_t>(L, 1));
    std::vector<std::span<const uint8_t>> views(data.begin(), data.end());
    std::vector<std::vector<uint8_t>> parity;
    EXPECT_FALSE(RsEncode(views, L, 4, parity));
    std::vector<std::vector<uint8_t>> shards(data);
    shards.resize(256, std::vector<uint8_t>(L, 0));
    std::vector<uint8_t> present(256, 1);
    shards[0].clear();
    present[0] = 0;
    EXPECT_FALSE(RsDecode(shards, present, 252, L));
    EXPECT_EQ(present[0], 0);
}

TEST(ParitySelection, LossAndRoundTripTable) {
    constexpr uint32_t xorOnly = kCapBase | kCapXorParity;
    constexpr uint32_t both = kCapBase | kCapXorParity | kCapRsParity;
    struct Case {
        double loss;
        uint64_t rtt;
        uint32_t caps;
        ParityScheme scheme;
        unsigned k, m;
    };
    const Case cases[] = {
        {0.79, 100'000, xorOnly, ParityScheme::None, 0, 0},
        {0.8, 100'000, xorOnly, ParityScheme::Xor, 10, 0},
        {0.008 * 100, 100'000, xorOnly, ParityScheme::Xor, 10, 0},  // a loss fraction turned into percent
        {0.5, 120'000, xorOnly, ParityScheme::None, 0, 0},          // 120 ms still uses the 0.8 threshold
        {0.3, 120'001, xorOnly, ParityScheme::Xor, 10, 0},
        {0.29, 200'000, xorOnly, ParityScheme::None, 0, 0},
        {1.5, 0, xorOnly, ParityScheme::Xor, 8, 0},
        {3, 0, xorOnly, ParityScheme::Xor, 6, 0},
        {5, 0, xorOnly, ParityScheme::Xor, 4, 0},
        {8, 0, xorOnly, ParityScheme::Xor, 3, 0},
        {50, 0, kCapBase | kCapRsParity, ParityScheme::None, 0, 0},  // no parity without the XOR bit
        {2.9, 0, both, ParityScheme::Xor, 8, 0},
        {3, 0, both, ParityScheme::ReedSolomon, 12, 2},
        {5, 0, both, ParityScheme::ReedSolomon, 8, 2},
        {8, 0, both, ParityScheme::ReedSolomon, 8, 3},
        {14.99, 0, both, ParityScheme::ReedSolomon, 8, 3},
        {15, 0, both, ParityScheme::ReedSolomon, 6, 3},
        {0.2, 0, both, ParityScheme::None, 0, 0},
    };
    for (const auto& c : cases) {
        auto choice = SelectParity(c.loss, c.rtt, c.caps);
        EXPECT_EQ(choice.scheme, c.scheme) << c.loss << "% rtt " << c.rtt;
        EXPECT_EQ(choice.k, c.k) << c.loss;
        EXPECT_EQ(choice.m, c.m) << c.loss;
    }
}
