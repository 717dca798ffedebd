// What a hostile host's parity costs the viewer's reassembly store, which runs on the network
// thread: CPU time to take in a flood of parity groups built to be retried, and the time of one
// more parity message after it. Two floods, each into a store of its own:
//
//   xor: one 4096-fragment frame with every 32nd fragment missing, then XorParity groups of
//        k = 32 at every first index (each window holds exactly one gap) whose lengths XOR to 0,
//        so no group can rebuild anything;
//   rs:  one 1051-fragment frame with every 251st fragment missing, then one RsParity shard per
//        first index (k = 251, m = 1) that solves the gap to a shard of length 0.
//
// A legitimate frame (4096 fragments, XOR k = 3 with one loss per group) is timed beside them.
// bench_reassembly_flood [--json] [--xor-groups N] [--rs-groups N]. Prints the core count and a
// calibration figure (GF(256) multiply-add over 64 MiB, ms) measured in the same run.

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/Bytes.h"
#include "transport/Gf256.h"
#include "transport/ParityFec.h"
#include "transport/VideoFragments.h"
#include "transport/VideoReassembly.h"
#include "transport/WireTypes.h"

using namespace brelin;

namespace {

double CpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

std::vector<uint8_t> Fragment(uint32_t seq, uint32_t frame, uint16_t index, uint16_t count,
                              const std::vector<uint8_t>& slice) {
    ByteWriter w;
    w.u8(static_cast<uint8_t>(MessageType::VideoFragment)).u32(static_cast<uint32_t>(13 + slice.size()));
    w.u32(seq).u32(frame).u16(index).u16(count).u8(0).bytes(slice);
    return w.take();
}

std::vector<uint8_t> XorMessage(uint32_t seq, uint32_t frame, uint16_t first, uint16_t count, uint8_t k,
                                uint16_t lengths, const std::vector<uint8_t>& parity) {
    ByteWriter w;
    w.u8(static_cast<uint8_t>(MessageType::XorParity)).u32(static_cast<uint32_t>(15 + parity.size()));
    w.u32(seq).u32(frame).u16(first).u16(count).u8(k).u16(lengths).bytes(parity);
    return w.take();
}

std::vector<uint8_t> RsMessage(uint32_t seq, uint32_t frame, uint16_t first, uint16_t count, uint8_t k, uint8_t m,
                               uint8_t j, const std::vector<uint8_t>& shard) {
    ByteWriter w;
    w.u8(static_cast<uint8_t>(MessageType::RsParity)).u32(static_cast<uint32_t>(15 + shard.size()));
    w.u32(seq).u32(frame).u16(first).u16(count).u8(k).u8(m).u8(j).bytes(shard);
    return w.take();
}

void Feed(VideoReassemblyStore& store, const std::vector<uint8_t>& m) {
    auto payload = std::span<const uint8_t>(m).subspan(kMessageHeaderSize);
    const ArrivalContext context{true, true, 1};
    switch (static_cast<MessageType>(m[0])) {
        case MessageType::VideoFragment:
            store.OnFragment(payload, context);
            break;
        case MessageType::XorParity:
            store.OnXorParity(payload, context);
            break;
        default:
            store.OnRsParity(payload, context);
            break;
    }
}

struct Result {
    const char* name;
    size_t messages = 0;
    size_t bytes = 0;
    double floodCpuMs = 0;
    double oneMoreCpuMs = 0;
};

Result XorFlood(size_t groups) {
    constexpr uint16_t kCount = 4096;
    constexpr unsigned kK = 32;
    std::mt19937 rng(1);
    std::vector<uint8_t> slice(kFragmentSliceBytes);
    for (auto& b : slice) b = static_cast<uint8_t>(rng());
    std::vector<std::vector<uint8_t>> sent;
    uint32_t seq = 1;
    for (uint16_t i = 0; i < kCount; ++i)
        if (i % kK != kK - 1) sent.push_back(Fragment(seq++, 1, i, kCount, slice));
    // 31 present slices of 1078 bytes in every window: their lengths XOR to 1078, so a parity
    // announcing 1078 leaves a rebuilt length of 0.
    std::vector<uint8_t> parity(kMaxReceivedSliceBytes, 0x5A);
    for (size_t g = 0; g < groups && g + kK <= kCount; ++g)
        sent.push_back(XorMessage(seq++, 1, static_cast<uint16_t>(g), kCount, kK, kFragmentSliceBytes, parity));
    Result r{"xor"};
    VideoReassemblyStore store;
    const double t0 = CpuMs();
    for (const auto& m : sent) {
        Feed(store, m);
        r.bytes += m.size();
    }
    r.floodCpuMs = CpuMs() - t0;
    r.messages = sent.size();
    const double t1 = CpuMs();
    Feed(store, XorMessage(seq++, 1, 0, kCount, kK, kFragmentSliceBytes, parity));
    r.oneMoreCpuMs = CpuMs() - t1;
    return r;
}

Result RsFlood(size_t groups) {
    constexpr unsigned kK = 251;
    const uint16_t count = static_cast<uint16_t>(groups + kK);
    std::mt19937 rng(2);
    std::vector<uint8_t> slice(kFragmentSliceBytes);
    for (auto& b : slice) b = static_cast<uint8_t>(rng());
    const size_t shardLength = kFragmentSliceBytes + 2;
    std::vector<uint8_t> dataShard(shardLength, 0);
    StoreU16(dataShard.data(), static_cast<uint16_t>(slice.size()));
    std::copy(slice.begin(), slice.end(), dataShard.begin() + 2);
    const std::vector<uint8_t> zeroShard(shardLength, 0);

    std::vector<std::vector<uint8_t>> sent;
    uint32_t seq = 1;
    for (uint16_t i = 0; i < count; ++i)
        if (i % kK != kK - 1) sent.push_back(Fragment(seq++, 1, i, count, slice));
    for (size_t g = 0; g < groups; ++g) {
        // The gap's shard taken as all zeros: the solver gives it back, with length 0.
        std::vector<std::span<const uint8_t>> shards;
        for (size_t i = g; i < g + kK; ++i) shards.emplace_back(i % kK == kK - 1 ? zeroShard : dataShard);
        std::vector<std::vector<uint8_t>> parity;
        RsEncode(shards, shardLength, 1, parity);
        sent.push_back(RsMessage(seq++, 1, static_cast<uint16_t>(g), count, kK, 1, 0, parity[0]));
    }
    Result r{"rs"};
    VideoReassemblyStore store;
    const double t0 = CpuMs();
    for (const auto& m : sent) {
        Feed(store, m);
        r.bytes += m.size();
    }
    r.floodCpuMs = CpuMs() - t0;
    r.messages = sent.size();
    const double t1 = CpuMs();
    Feed(store, sent.back());
    r.oneMoreCpuMs = CpuMs() - t1;
    return r;
}

// The largest frame a host sends, protected by its strongest XOR (k = 3), one loss per group.
Result LegitimateFrame() {
    std::mt19937 rng(3);
    std::vector<uint8_t> payload(kMaxFragmentsPerFrame * kFragmentSliceBytes);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    auto fragments = FragmentVideoFrame(payload, 1, kFrameFlagIdr, 1);
    auto parity = BuildXorParity(MessageSpans(fragments), 3, 1 + static_cast<uint32_t>(fragments.size()));
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < fragments.size(); ++i)
        if (i % 3 != 1) sent.push_back(fragments[i]);
    sent.insert(sent.end(), parity.begin(), parity.end());
    Result r{"legitimate"};
    VideoReassemblyStore store;
    const double t0 = CpuMs();
    for (const auto& m : sent) {
        Feed(store, m);
        r.bytes += m.size();
    }
    auto frame = store.HandOn(1);
    r.floodCpuMs = CpuMs() - t0;
    r.messages = sent.size();
    if (!frame || frame->payload != payload) std::fprintf(stderr, "legitimate frame not rebuilt\n");
    return r;
}

double CalibrationMs() {
    std::vector<uint8_t> a(1 << 20, 3), b(1 << 20, 7);
    const double t0 = CpuMs();
    for (int i = 0; i < 64; ++i) gf256::MulAddRow(a.data(), b.data(), b.size(), static_cast<uint8_t>(i + 2));
    const double t = CpuMs() - t0;
    if (a[0] == 42) std::puts("");
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    size_t xorGroups = 4064, rsGroups = 800;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (std::strcmp(argv[i], "--xor-groups") == 0 && i + 1 < argc) {
            xorGroups = std::stoul(argv[++i]);
        } else if (std::strcmp(argv[i], "--rs-groups") == 0 && i + 1 < argc) {
            rsGroups = std::stoul(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--json] [--xor-groups N] [--rs-groups N]\n", argv[0]);
            return 2;
        }
    }
    const unsigned cores = std::thread::hardware_concurrency();
    const double calibration = CalibrationMs();
    const Result results[] = {XorFlood(xorGroups), RsFlood(rsGroups), LegitimateFrame()};
    if (json) {
        std::printf("{\"cores\": %u, \"calibration_gf256_64MiB_ms\": %.1f, \"runs\": [", cores, calibration);
        for (size_t i = 0; i < std::size(results); ++i) {
            const Result& r = results[i];
            std::printf(
                "%s{\"name\": \"%s\", \"messages\": %zu, \"bytes\": %zu, \"cpu_ms\": %.1f, "
                "\"one_more_message_ms\": %.3f}",
                i ? ", " : "", r.name, r.messages, r.bytes, r.floodCpuMs, r.oneMoreCpuMs);
        }
        std::printf("]}\n");
        return 0;
    }
    std::printf("cores %u, calibration (GF(256) multiply-add over 64 MiB) %.1f ms\n", cores, calibration);
    std::printf("%-11s %9s %11s %12s %16s\n", "flood", "messages", "bytes", "cpu ms", "one more msg ms");
    for (const Result& r : results)
        std::printf("%-11s %9zu %11zu %12.1f %16.3f\n", r.name, r.messages, r.bytes, r.floodCpuMs, r.oneMoreCpuMs);
    return 0;
}
