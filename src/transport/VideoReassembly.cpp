#include "transport/VideoReassembly.h"

#include <sstream>

#include "base/Bytes.h"
#include "base/Log.h"
#include "transport/Gf256.h"
#include "transport/ParityFec.h"
#include "transport/VideoFragments.h"

namespace brelin {
namespace {

// Payload sizes the viewer accepts: 1 to 1080 slice, parity or shard-data bytes.
constexpr size_t kMinFragmentPayload = kVideoFragmentHeaderSize + 1;
constexpr size_t kMaxFragmentPayload = kVideoFragmentHeaderSize + kMaxReceivedSliceBytes;  // 1093
constexpr size_t kMinXorPayload = kXorParityHeaderSize + 1;
constexpr size_t kMaxXorPayload = kXorParityHeaderSize + kMaxReceivedSliceBytes;  // 1095
constexpr size_t kMinRsPayload = kRsParityHeaderSize + 3;
constexpr size_t kMaxRsPayload = kRsParityHeaderSize + 2 + kMaxReceivedSliceBytes;  // 1097

bool Newer(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) > 0;
}

}  // namespace

VideoReassemblyStore::VideoReassemblyStore(std::string logTag) : tag_(std::move(logTag)) {}

const ReassemblyFrame* VideoReassemblyStore::Find(uint32_t frameNumber) const {
    auto it = frames_.find(frameNumber);
    return it == frames_.end() ? nullptr : &it->second;
}

bool VideoReassemblyStore::IsStale(uint32_t frameNumber) const {
    return started_ && !Newer(frameNumber, lastHandedOn_);
}

ReassemblyFrame& VideoReassemblyStore::FindOrCreate(uint32_t frameNumber, uint16_t count, uint64_t nowUs) {
    auto [it, created] = frames_.try_emplace(frameNumber);
    if (created) {
        it->second.count = count;
        it->second.slots.resize(count);
        it->second.createdUs = nowUs;
    }
    return it->second;
}

ArrivalResult VideoReassemblyStore::OnFragment(std::span<const uint8_t> payload, const ArrivalContext& context,
                                               const DeliveryHook& deliver) {
    if (!context.videoPathReady) return {};
    auto h = ParseVideoFragment(payload);
    if (!h || !context.hostScreenKnown) return {};
    const ArrivalResult result{true, h->sequence};

    if (payload.size() < kMinFragmentPayload || payload.size() > kMaxFragmentPayload) return result;
    if (IsStale(h->frameNumber)) return result;
    ReassemblyFrame& frame = FindOrCreate(h->frameNumber, h->count, context.nowUs);
    if (frame.count != h->count) return result;
    auto& slot = frame.slots[h->index];
    if (!slot.empty()) return result;

    slot.assign(h->slice.begin(), h->slice.end());
    frame.flags = h->flags;
    ++frame.filled;
    if (frame.complete()) frame.completedUs = context.nowUs;
    RecoverFrame(frame, context.nowUs);
    FinishArrival(deliver);
    return result;
}

ArrivalResult VideoReassemblyStore::OnXorParity(std::span<const uint8_t> payload, const ArrivalContext& context,
                                                const DeliveryHook& deliver) {
    if (!context.videoPathReady) return {};
    auto h = ParseXorParity(payload);
    if (!h || h->k < 1 || h->k > kMaxXorGroup || size_t{h->first} + h->k > h->count) return {};
    if (payload.size() < kMinXorPayload || payload.size() > kMaxXorPayload || !context.hostScreenKnown) return {};
    const ArrivalResult result{true, h->sequence};

    if (!IsStale(h->frameNumber)) {
        ReassemblyFrame& frame = FindOrCreate(h->frameNumber, h->count, context.nowUs);
        if (frame.count == h->count) {
            XorGroupRecord& group = frame.xorGroups[h->first];
            group.k = h->k;
            group.lengths = h->lengths;
            group.parity.assign(h->parity.begin(), h->parity.end());
            RecoverFrame(frame, context.nowUs);
            FinishArrival(deliver);
        }
    }
    LogRebuiltAfterParity();
    return result;
}

ArrivalResult VideoReassemblyStore::OnRsParity(std::span<const uint8_t> payload, const ArrivalContext& context,
                                               const DeliveryHook& deliver) {
    if (!context.videoPathReady) return {};
    auto h = ParseRsParity(payload);
    if (!h || h->shard.size() < 2 || h->k < 1 || h->m < 1 || h->m > kMaxRsParity || h->j >= h->m ||
        unsigned{h->k} + h->m >= 256 || size_t{h->first} + h->k > h->count) {
        return {};
    }
    if (payload.size() < kMinRsPayload || payload.size() > kMaxRsPayload || !context.hostScreenKnown) return {};
    const ArrivalResult result{true, h->sequence};

    if (!IsStale(h->frameNumber)) {
        ReassemblyFrame& frame = FindOrCreate(h->frameNumber, h->count, context.nowUs);
        if (frame.count == h->count) {
            RsGroupRecord& group = frame.rsGroups[h->first];
            if (group.k != h->k || group.m != h->m || group.shardLength != h->shard.size()) {
                // A group announced with another shape replaces what was kept for this index.
                group.k = h->k;
                group.m = h->m;
                group.shardLength = h->shard.size();
                group.shards.assign(h->m, {});
            }
            group.shards[h->j].assign(h->shard.begin(), h->shard.end());
            RecoverFrame(frame, context.nowUs);
            FinishArrival(deliver);
        }
    }
    LogRebuiltAfterParity();
    return result;
}

void VideoReassemblyStore::FinishArrival(const DeliveryHook& deliver) {
    if (deliver) deliver();
    while (frames_.size() > kMaxFrames) frames_.erase(frames_.begin());
}

void VideoReassemblyStore::LogRebuiltAfterParity() {
    if (rebuilt_ == rebuiltAfterLastParity_) return;
    rebuiltAfterLastParity_ = rebuilt_;
    if (rebuilt_ < 4 || rebuilt_ % 50 == 0) {
        std::ostringstream os;
        os << "Video FEC rebuilt " << rebuilt_ << " fragment(s) so far.";
        Log(Info, tag_, os.str());
    }
}

void VideoReassemblyStore::StoreRebuilt(ReassemblyFrame& frame, size_t index, std::vector<uint8_t>&& slice,
                                        uint64_t nowUs) {
    frame.slots[index] = std::move(slice);
    ++rebuilt_;
    ++frame.filled;
    if (frame.complete()) frame.completedUs = nowUs;
}

void VideoReassemblyStore::RecoverFrame(ReassemblyFrame& frame, uint64_t nowUs) {
    // Each group is tried once per arrival; a slot rebuilt by one group may complete a later one.
    for (const auto& [first, group] : frame.xorGroups) RecoverXor(frame, first, group, nowUs);
    for (const auto& [first, group] : frame.rsGroups) RecoverRs(frame, first, group, nowUs);
}

void VideoReassemblyStore::RecoverXor(ReassemblyFrame& frame, uint16_t first, const XorGroupRecord& group,
                                      uint64_t nowUs) {
    const size_t end = size_t{first} + group.k;
    if (end > frame.slots.size()) return;
    size_t missing = end;
    size_t empty = 0;
    for (size_t i = first; i < end; ++i) {
        if (frame.slots[i].empty()) {
            missing = i;
            if (++empty > 1) return;
        }
    }
    if (empty != 1) return;

    std::vector<uint8_t> buffer = group.parity;
    uint16_t length = group.lengths;
    for (size_t i = first; i < end; ++i) {
        if (i == missing) continue;
        const auto& slice = frame.slots[i];
        const size_t n = std::min(slice.size(), buffer.size());
        gf256::AddRow(buffer.data(), slice.data(), n);
        length ^= static_cast<uint16_t>(slice.size());
    }
    if (length == 0 || length > buffer.size()) return;
    buffer.resize(length);
    StoreRebuilt(frame, missing, std::move(buffer), nowUs);
}

void VideoReassemblyStore::RecoverRs(ReassemblyFrame& frame, uint16_t first, const RsGroupRecord& group,
                                     uint64_t nowUs) {
    const size_t k = group.k;
    const size_t end = size_t{first} + k;
    if (end > frame.slots.size() || group.shardLength < 2) return;
    size_t empty = 0;
    for (size_t i = first; i < end; ++i) empty += frame.slots[i].empty() ? 1 : 0;
    size_t held = 0;
    for (const auto& shard : group.shards) held += shard.empty() ? 0 : 1;
    if (empty == 0 || held < empty) return;

    const size_t shardLength = group.shardLength;
    std::vector<std::vector<uint8_t>> shards(k + group.m);
    std::vector<uint8_t> present(k + group.m, 0);
    for (size_t i = 0; i < k; ++i) {
        const auto& slice = frame.slots[first + i];
        if (slice.empty()) continue;
        if (slice.size() > shardLength - 2) return;  // cannot be this group's data: abandon
        auto& shard = shards[i];
        shard.assign(shardLength, 0);
        StoreU16(shard.data(), static_cast<uint16_t>(slice.size()));
        std::copy(slice.begin(), slice.end(), shard.begin() + 2);
        present[i] = 1;
    }
    for (size_t j = 0; j < group.m; ++j) {
        if (group.shards[j].empty()) continue;
        if (group.shards[j].size() != shardLength) return;
        shards[k + j] = group.shards[j];
        present[k + j] = 1;
    }
    std::vector<uint8_t> wasPresent(present.begin(), present.begin() + k);
    if (!RsDecode(shards, present, k, shardLength)) return;

    for (size_t i = 0; i < k; ++i) {
        if (wasPresent[i]) continue;
        const auto& shard = shards[i];
        const size_t length = LoadU16(shard.data());
        if (length == 0 || length + 2 > shardLength || length > kMaxReceivedSliceBytes) continue;
        StoreRebuilt(frame, first + i, std::vector<uint8_t>(shard.begin() + 2, shard.begin() + 2 + length), nowUs);
    }
}

std::optional<HandedOnFrame> VideoReassemblyStore::HandOn(uint32_t frameNumber) {
    auto it = frames_.find(frameNumber);
    if (it == frames_.end() || !it->second.complete()) return std::nullopt;

    HandedOnFrame out;
    out.frameNumber = frameNumber;
    out.flags = it->second.flags;
    size_t total = 0;
    for (const auto& slot : it->second.slots) total += slot.size();
    out.payload.reserve(total);
    for (const auto& slot : it->second.slots) out.payload.insert(out.payload.end(), slot.begin(), slot.end());

    lastHandedOn_ = frameNumber;
    started_ = true;
    for (auto f = frames_.begin(); f != frames_.end();) {
        if (!Newer(f->first, frameNumber)) {
            f = frames_.erase(f);
        } else {
            ++f;
        }
    }
    return out;
}

}  // namespace brelin
