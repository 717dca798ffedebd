// Parity protection and rebuild of one 60-fragment video frame (about 64 KB of payload):
// Reed-Solomon at k = 8, m = 3 and XOR at k = 4. Bytes processed are the frame payload, so the
// figures read as MB/s of payload protected or rebuilt.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "base/Bytes.h"
#include "transport/ParityFec.h"
#include "transport/VideoFragments.h"
#include "transport/VideoReassembly.h"
#include "transport/WireTypes.h"

using namespace brelin;

namespace {

constexpr size_t kPayloadBytes = 59 * kFragmentSliceBytes + 600;  // 60 fragments

std::vector<uint8_t> Payload() {
    std::mt19937 rng(7);
    std::vector<uint8_t> p(kPayloadBytes);
    for (auto& b : p) b = static_cast<uint8_t>(rng());
    return p;
}

struct Frame {
    std::vector<uint8_t> payload = Payload();
    std::vector<std::vector<uint8_t>> fragments = FragmentVideoFrame(payload, 1, 0, 1);
    std::vector<std::span<const uint8_t>> spans = MessageSpans(fragments);
};

void BM_RsEncode_k8_m3(benchmark::State& state) {
    Frame f;
    FragmentBufferPool pool;
    for (auto _ : state) {
        auto parity = BuildRsParity(f.spans, 8, 3, 61, &pool);
        benchmark::DoNotOptimize(parity.data());
        for (auto& m : parity) pool.Return(std::move(m));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadBytes));
}

void BM_XorEncode_k4(benchmark::State& state) {
    Frame f;
    FragmentBufferPool pool;
    for (auto _ : state) {
        auto parity = BuildXorParity(f.spans, 4, 61, &pool);
        benchmark::DoNotOptimize(parity.data());
        for (auto& m : parity) pool.Return(std::move(m));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadBytes));
}

// The solver alone: every group of eight loses three data shards (the last group, of four,
// loses three as well) and is solved from its three parity shards.
void BM_RsDecode_k8_m3(benchmark::State& state) {
    Frame f;
    struct Group {
        std::vector<std::vector<uint8_t>> shards;
        size_t k;
        size_t shardLength;
    };
    std::vector<Group> groups;
    for (size_t first = 0; first < f.fragments.size(); first += 8) {
        const size_t k = std::min<size_t>(8, f.fragments.size() - first);
        size_t c = 0;
        for (size_t i = 0; i < k; ++i) c = std::max(c, f.fragments[first + i].size() - kFragmentPrefixSize);
        Group g{{}, k, c + 2};
        std::vector<std::span<const uint8_t>> views;
        for (size_t i = 0; i < k; ++i) {
            const auto& m = f.fragments[first + i];
            std::vector<uint8_t> shard(c + 2, 0);
            const size_t len = m.size() - kFragmentPrefixSize;
            shard[0] = static_cast<uint8_t>(len);
            shard[1] = static_cast<uint8_t>(len >> 8);
            std::copy(m.begin() + kFragmentPrefixSize, m.end(), shard.begin() + 2);
            g.shards.push_back(std::move(shard));
        }
        for (const auto& s : g.shards) views.emplace_back(s);
        std::vector<std::vector<uint8_t>> parity;
        RsEncode(views, c + 2, 3, parity);
        for (auto& p : parity) g.shards.push_back(std::move(p));
        groups.push_back(std::move(g));
    }
    for (auto _ : state) {
        for (const auto& g : groups) {
            std::vector<std::vector<uint8_t>> shards = g.shards;
            std::vector<uint8_t> present(shards.size(), 1);
            for (size_t i = 0; i < 3; ++i) {
                shards[i].clear();
                present[i] = 0;
            }
            if (!RsDecode(shards, present, g.k, g.shardLength)) state.SkipWithError("decode failed");
            benchmark::DoNotOptimize(shards.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadBytes));
}

// The viewer's whole path: store the surviving fragments and parity, rebuild, hand the frame on.
// One store for the run, as a session has, each iteration sending the next frame number.
void RebuildThroughStore(benchmark::State& state, std::vector<std::vector<uint8_t>> sent) {
    VideoReassemblyStore store;
    uint32_t frameNumber = 0;
    for (auto _ : state) {
        ++frameNumber;
        for (auto& m : sent) {
            StoreU32(m.data() + kMessageHeaderSize + 4, frameNumber);
            auto payload = std::span<const uint8_t>(m).subspan(kMessageHeaderSize);
            const ArrivalContext context{true, true, 1};
            if (m[0] == static_cast<uint8_t>(MessageType::VideoFragment)) {
                store.OnFragment(payload, context);
            } else if (m[0] == static_cast<uint8_t>(MessageType::XorParity)) {
                store.OnXorParity(payload, context);
            } else {
                store.OnRsParity(payload, context);
            }
        }
        auto frame = store.HandOn(frameNumber);
        if (!frame || frame->payload.size() != kPayloadBytes) state.SkipWithError("frame not rebuilt");
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadBytes));
}

void BM_RsRebuild_k8_m3_3LostPerGroup(benchmark::State& state) {
    Frame f;
    auto parity = BuildRsParity(f.spans, 8, 3, 61);
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < f.fragments.size(); ++i) {
        if (i % 8 >= 3) sent.push_back(f.fragments[i]);
    }
    sent.insert(sent.end(), parity.begin(), parity.end());
    RebuildThroughStore(state, sent);
}

void BM_XorRebuild_k4_1LostPerGroup(benchmark::State& state) {
    Frame f;
    auto parity = BuildXorParity(f.spans, 4, 61);
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < f.fragments.size(); ++i) {
        if (i % 4 != 1) sent.push_back(f.fragments[i]);
    }
    sent.insert(sent.end(), parity.begin(), parity.end());
    RebuildThroughStore(state, sent);
}

void BM_ReassembleNoLoss(benchmark::State& state) {
    Frame f;
    RebuildThroughStore(state, f.fragments);
}

}  // namespace

BENCHMARK(BM_RsEncode_k8_m3);
BENCHMARK(BM_RsDecode_k8_m3);
BENCHMARK(BM_RsRebuild_k8_m3_3LostPerGroup);
BENCHMARK(BM_XorEncode_k4);
BENCHMARK(BM_XorRebuild_k4_1LostPerGroup);
BENCHMARK(BM_ReassembleNoLoss);
BENCHMARK_MAIN();
