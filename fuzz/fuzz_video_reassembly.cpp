// The viewer's reassembly store fed with message sequences. Half of the inputs are arbitrary
// messages; the other half are the real fragments and parity of a few generated frames, sent in an
// order with losses and repeats chosen by the input: any frame that completes must then be the
// original byte for byte.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <vector>

#include "FuzzQuiet.h"
#include "transport/VideoFragments.h"
#include "transport/VideoReassembly.h"
#include "transport/WireTypes.h"

using namespace brelin;

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

// Groups of one kind never overlap, and the byte accounting matches what is held.
template <typename Groups, typename Size>
size_t CheckGroups(const Groups& groups, Size held) {
    size_t end = 0, bytes = 0;
    for (const auto& [first, g] : groups) {
        Check(first >= end);
        end = size_t{first} + g.k;
        bytes += held(g);
    }
    return bytes;
}

void CheckInvariants(const VideoReassemblyStore& store) {
    Check(store.frames().size() <= VideoReassemblyStore::kMaxFrames);
    Check(store.bytesHeld() <= VideoReassemblyStore::kMaxStoreBytes);
    size_t storeBytes = 0;
    for (const auto& [number, frame] : store.frames()) {
        if (store.started()) Check(static_cast<int32_t>(number - store.lastHandedOn()) > 0);
        Check(frame.slots.size() == frame.count);
        size_t filled = 0, slotBytes = 0;
        for (const auto& s : frame.slots) {
            filled += s.empty() ? 0 : 1;
            slotBytes += s.size();
            Check(s.size() <= kMaxReceivedSliceBytes);
        }
        Check(filled == frame.filled);
        const size_t parity = CheckGroups(frame.xorGroups, [](const XorGroupRecord& g) { return g.parity.size(); }) +
                              CheckGroups(frame.rsGroups, [](const RsGroupRecord& g) {
                                  size_t n = 0;
                                  for (const auto& shard : g.shards) n += shard.size();
                                  return n;
                              });
        Check(parity == frame.parityBytes);
        Check(parity <= VideoReassemblyStore::MaxParityBytes(frame.count));
        Check(frame.bytes == slotBytes + parity + frame.count * VideoReassemblyStore::kSlotOverhead);
        storeBytes += frame.bytes;
    }
    Check(storeBytes == store.bytesHeld());
}

ArrivalResult Feed(VideoReassemblyStore& store, uint8_t type, std::span<const uint8_t> payload,
                   const ArrivalContext& context, const VideoReassemblyStore::DeliveryHook& hook) {
    switch (type % 3) {
        case 0:
            return store.OnFragment(payload, context, hook);
        case 1:
            return store.OnXorParity(payload, context, hook);
        default:
            return store.OnRsParity(payload, context, hook);
    }
}

// Hands on the newest complete frame, the way a viewer would hand on an IDR.
std::optional<HandedOnFrame> HandOnNewestComplete(VideoReassemblyStore& store) {
    for (auto it = store.frames().rbegin(); it != store.frames().rend(); ++it) {
        if (it->second.complete()) return store.HandOn(it->first);
    }
    return std::nullopt;
}

void RunArbitrary(FuzzedDataProvider& in) {
    VideoReassemblyStore store;
    uint64_t now = 0;
    while (in.remaining_bytes() > 0) {
        const uint8_t op = in.ConsumeIntegral<uint8_t>();
        const ArrivalContext context{(op & 0x40) == 0, (op & 0x80) == 0, now += 1000};
        auto payload = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 1200));
        const bool handOnInHook = op & 0x20;
        Feed(store, op, payload, context, [&] {
            if (handOnInHook) HandOnNewestComplete(store);
        });
        if (op & 0x10) HandOnNewestComplete(store);
        CheckInvariants(store);
    }
}

void RunGenerated(FuzzedDataProvider& in) {
    std::mt19937 rng(in.ConsumeIntegral<uint32_t>());
    const int frames = in.ConsumeIntegralInRange<int>(1, 4);
    std::map<uint32_t, std::vector<uint8_t>> originals;
    std::vector<std::vector<uint8_t>> messages;
    uint32_t sequence = 1;
    const uint32_t base = in.ConsumeIntegral<uint32_t>();
    for (int f = 0; f < frames; ++f) {
        const uint32_t number = base + static_cast<uint32_t>(f);
        std::vector<uint8_t> payload(in.ConsumeIntegralInRange<size_t>(1, 24 * kFragmentSliceBytes));
        for (auto& b : payload) b = static_cast<uint8_t>(rng());
        auto fragments = FragmentVideoFrame(payload, number, in.ConsumeIntegral<uint8_t>() & 7, sequence);
        sequence += static_cast<uint32_t>(fragments.size());
        ParityChoice choice;
        choice.scheme = static_cast<ParityScheme>(in.ConsumeIntegralInRange<int>(0, 2));
        choice.k = in.ConsumeIntegralInRange<unsigned>(1, 40);
        choice.m = in.ConsumeIntegralInRange<unsigned>(1, 4);
        auto parity = BuildParity(choice, MessageSpans(fragments), sequence);
        sequence += static_cast<uint32_t>(parity.size());
        originals[number] = std::move(payload);
        for (auto& m : fragments) messages.push_back(std::move(m));
        for (auto& m : parity) messages.push_back(std::move(m));
    }

    VideoReassemblyStore store;
    uint64_t now = 0;
    auto verify = [&](const std::optional<HandedOnFrame>& handed) {
        if (handed) Check(handed->payload == originals.at(handed->frameNumber));
    };
    while (in.remaining_bytes() > 0) {
        const auto& m = messages[in.ConsumeIntegralInRange<size_t>(0, messages.size() - 1)];
        const bool handOnInHook = in.ConsumeBool();
        std::span<const uint8_t> payload = std::span<const uint8_t>(m).subspan(kMessageHeaderSize);
        const uint8_t type = m[0] == static_cast<uint8_t>(MessageType::VideoFragment) ? 0
                             : m[0] == static_cast<uint8_t>(MessageType::XorParity)   ? 1
                                                                                      : 2;
        auto result = Feed(store, type, payload, {true, true, now += 1000}, [&] {
            if (handOnInHook) verify(HandOnNewestComplete(store));
        });
        Check(result.report);
        CheckInvariants(store);
    }
    std::vector<uint32_t> complete;
    for (const auto& [number, frame] : store.frames()) {
        if (frame.complete()) complete.push_back(number);
    }
    for (uint32_t number : complete) verify(store.HandOn(number));  // oldest first: each is still pending
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        RunGenerated(in);
    } else {
        RunArbitrary(in);
    }
    return 0;
}
