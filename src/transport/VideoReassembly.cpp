#include "transport/VideoReassembly.h"

#include <algorithm>
#include <iterator>
#include <sstream>

#include "base/Bytes.h"
#include "base/Clock.h"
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
        it->second.bytes = size_t{count} * kSlotOverhead;
        bytes_ += it->second.bytes;
    }
    return it->second;
}

void VideoReassemblyStore::Fill(ReassemblyFrame& frame, size_t index, std::vector<uint8_t>&& slice) {
    frame.bytes += slice.size();
    bytes_ += slice.size();
    frame.slots[index] = std::move(slice);
    ++frame.filled;
}

void VideoReassemblyStore::AddParityBytes(ReassemblyFrame& frame, size_t added, size_t removed) {
    frame.parityBytes = frame.parityBytes + added - removed;
    frame.bytes = frame.bytes + added - removed;
    bytes_ = bytes_ + added - removed;
}

namespace {

size_t HeldBytes(const XorGroupRecord& g) {
    return g.parity.size();
}

size_t HeldBytes(const RsGroupRecord& g) {
    size_t n = 0;
    for (const auto& shard : g.shards) n += shard.size();
    return n;
}

// The group whose range holds index, if any (groups of one kind do not overlap).
template <typename Group>
typename std::map<uint16_t, Group>::iterator Covering(std::map<uint16_t, Group>& groups, size_t index) {
    auto it = groups.upper_bound(static_cast<uint16_t>(std::min<size_t>(index, 0xFFFF)));
    if (it == groups.begin()) return groups.end();
    --it;
    return size_t{it->first} + it->second.k > index ? it : groups.end();
}

}  // namespace

template <typename Group>
void VideoReassemblyStore::EraseGroup(ReassemblyFrame& frame, std::map<uint16_t, Group>& groups,
                                      typename std::map<uint16_t, Group>::iterator it) {
    AddParityBytes(frame, 0, HeldBytes(it->second));
    groups.erase(it);
}

template <typename Group>
void VideoReassemblyStore::EraseOverlapping(ReassemblyFrame& frame, std::map<uint16_t, Group>& groups, uint16_t first,
                                            size_t k) {
    // The one group starting before first that can reach into the range, then those inside it.
    auto it = groups.lower_bound(first);
    if (it != groups.begin()) {
        auto before = std::prev(it);
        if (size_t{before->first} + before->second.k > first) EraseGroup(frame, groups, before);
    }
    it = groups.upper_bound(first);
    while (it != groups.end() && size_t{it->first} < size_t{first} + k) {
        auto next = std::next(it);
        EraseGroup(frame, groups, it);
        it = next;
    }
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
    if (!frame.slots[h->index].empty()) return result;

    Fill(frame, h->index, std::vector<uint8_t>(h->slice.begin(), h->slice.end()));
    frame.flags = h->flags;
    if (frame.complete()) frame.completedUs = context.nowUs;
    Recover(frame, {h->index}, context.nowUs);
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
            EraseOverlapping(frame, frame.xorGroups, h->first, h->k);
            auto existing = frame.xorGroups.find(h->first);
            const size_t replaced = existing == frame.xorGroups.end() ? 0 : existing->second.parity.size();
            if (frame.parityBytes - replaced + h->parity.size() > MaxParityBytes(frame.count)) {
                if (parityBudgetLog_.Admit(Warn, tag_, SteadyMicros())) {
                    std::ostringstream os;
                    os << "Dropped video parity for frame " << h->frameNumber << ": the frame holds "
                       << frame.parityBytes << " parity bytes already.";
                    Log(Warn, tag_, os.str());
                }
            } else {
                XorGroupRecord& group = frame.xorGroups[h->first];
                AddParityBytes(frame, h->parity.size(), group.parity.size());
                group.k = h->k;
                group.lengths = h->lengths;
                group.parity.assign(h->parity.begin(), h->parity.end());
                std::vector<size_t> filled;
                TryXor(frame, frame.xorGroups.find(h->first), filled, context.nowUs);
                Recover(frame, std::move(filled), context.nowUs);
            }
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
            EraseOverlapping(frame, frame.rsGroups, h->first, h->k);
            auto it = frame.rsGroups.find(h->first);
            if (it != frame.rsGroups.end() &&
                (it->second.k != h->k || it->second.m != h->m || it->second.shardLength != h->shard.size())) {
                // A group announced with another shape replaces what was kept for this index.
                EraseGroup(frame, frame.rsGroups, it);
                it = frame.rsGroups.end();
            }
            const size_t replaced = it == frame.rsGroups.end() ? 0 : it->second.shards[h->j].size();
            if (frame.parityBytes - replaced + h->shard.size() > MaxParityBytes(frame.count)) {
                if (parityBudgetLog_.Admit(Warn, tag_, SteadyMicros())) {
                    std::ostringstream os;
                    os << "Dropped video parity for frame " << h->frameNumber << ": the frame holds "
                       << frame.parityBytes << " parity bytes already.";
                    Log(Warn, tag_, os.str());
                }
            } else {
                if (it == frame.rsGroups.end()) {
                    it = frame.rsGroups.try_emplace(h->first).first;
                    it->second.k = h->k;
                    it->second.m = h->m;
                    it->second.shardLength = h->shard.size();
                    it->second.shards.assign(h->m, {});
                }
                auto& shard = it->second.shards[h->j];
                AddParityBytes(frame, h->shard.size(), shard.size());
                shard.assign(h->shard.begin(), h->shard.end());
                std::vector<size_t> filled;
                TryRs(frame, it, filled, context.nowUs);
                Recover(frame, std::move(filled), context.nowUs);
            }
            FinishArrival(deliver);
        }
    }
    LogRebuiltAfterParity();
    return result;
}

void VideoReassemblyStore::EraseFrame(std::map<uint32_t, ReassemblyFrame>::iterator it) {
    bytes_ -= it->second.bytes;
    frames_.erase(it);
}

void VideoReassemblyStore::FinishArrival(const DeliveryHook& deliver) {
    if (deliver) deliver();
    while (frames_.size() > kMaxFrames) EraseFrame(frames_.begin());
    if (bytes_ > kMaxStoreBytes && storeBudgetLog_.Admit(Warn, tag_, SteadyMicros())) {
        std::ostringstream os;
        os << "Video reassembly holds " << bytes_ << " bytes, over its " << kMaxStoreBytes
           << "; dropping the oldest frames.";
        Log(Warn, tag_, os.str());
    }
    while (bytes_ > kMaxStoreBytes && !frames_.empty()) EraseFrame(frames_.begin());
}

void VideoReassemblyStore::LogRebuiltAfterParity() {
    if (rebuilt_ == rebuiltAfterLastParity_) return;
    rebuiltAfterLastParity_ = rebuilt_;
    if ((rebuilt_ < 4 || rebuilt_ % 50 == 0) && rebuiltLog_.Admit(Info, tag_, SteadyMicros())) {
        std::ostringstream os;
        os << "Video FEC rebuilt " << rebuilt_ << " fragment(s) so far.";
        Log(Info, tag_, os.str());
    }
}

void VideoReassemblyStore::StoreRebuilt(ReassemblyFrame& frame, size_t index, std::vector<uint8_t>&& slice,
                                        uint64_t nowUs, std::vector<size_t>& filled) {
    Fill(frame, index, std::move(slice));
    ++rebuilt_;
    if (frame.complete()) frame.completedUs = nowUs;
    filled.push_back(index);
}

void VideoReassemblyStore::Recover(ReassemblyFrame& frame, std::vector<size_t> filledSlots, uint64_t nowUs) {
    // A slot filled (by the arrival or by a rebuild) can only change what the groups covering it
    // can do; a rebuild fills a slot that was empty, so this ends after at most count rounds.
    while (!filledSlots.empty()) {
        const size_t index = filledSlots.back();
        filledSlots.pop_back();
        auto x = Covering(frame.xorGroups, index);
        if (x != frame.xorGroups.end()) TryXor(frame, x, filledSlots, nowUs);
        auto r = Covering(frame.rsGroups, index);
        if (r != frame.rsGroups.end()) TryRs(frame, r, filledSlots, nowUs);
    }
}

void VideoReassemblyStore::TryXor(ReassemblyFrame& frame, std::map<uint16_t, XorGroupRecord>::iterator it,
                                  std::vector<size_t>& filled, uint64_t nowUs) {
    const uint16_t first = it->first;
    const XorGroupRecord& group = it->second;
    const size_t end = size_t{first} + group.k;
    if (end > frame.slots.size()) return EraseGroup(frame, frame.xorGroups, it);
    size_t missing = end;
    size_t empty = 0;
    for (size_t i = first; i < end; ++i) {
        if (frame.slots[i].empty()) {
            missing = i;
            if (++empty > 1) return;  // kept: later arrivals may leave one gap
        }
    }
    // No gap: nothing to rebuild, ever. One gap: rebuilt now or never (the other slots are final).
    if (empty == 1) {
        std::vector<uint8_t> buffer = group.parity;
        uint16_t length = group.lengths;
        for (size_t i = first; i < end; ++i) {
            if (i == missing) continue;
            const auto& slice = frame.slots[i];
            const size_t n = std::min(slice.size(), buffer.size());
            gf256::AddRow(buffer.data(), slice.data(), n);
            length ^= static_cast<uint16_t>(slice.size());
        }
        if (length != 0 && length <= buffer.size()) {
            buffer.resize(length);
            StoreRebuilt(frame, missing, std::move(buffer), nowUs, filled);
        }
    }
    EraseGroup(frame, frame.xorGroups, it);
}

void VideoReassemblyStore::TryRs(ReassemblyFrame& frame, std::map<uint16_t, RsGroupRecord>::iterator it,
                                 std::vector<size_t>& filled, uint64_t nowUs) {
    const uint16_t first = it->first;
    const RsGroupRecord& group = it->second;
    const size_t k = group.k;
    const size_t end = size_t{first} + k;
    if (end > frame.slots.size() || group.shardLength < 2) return EraseGroup(frame, frame.rsGroups, it);
    size_t empty = 0;
    for (size_t i = first; i < end; ++i) empty += frame.slots[i].empty() ? 1 : 0;
    size_t held = 0;
    for (const auto& shard : group.shards) held += shard.empty() ? 0 : 1;
    if (empty > 0 && held < empty) return;  // kept: more shards or data may come

    // From here the group is solved or abandoned, and goes either way: the data it would use is
    // final, and what the solver gives from it does not change.
    if (empty > 0) {
        const size_t shardLength = group.shardLength;
        std::vector<std::vector<uint8_t>> shards(k + group.m);
        std::vector<uint8_t> present(k + group.m, 0);
        bool usable = true;
        for (size_t i = 0; i < k && usable; ++i) {
            const auto& slice = frame.slots[first + i];
            if (slice.empty()) continue;
            if (slice.size() > shardLength - 2) {
                usable = false;  // cannot be this group's data
                break;
            }
            auto& shard = shards[i];
            shard.assign(shardLength, 0);
            StoreU16(shard.data(), static_cast<uint16_t>(slice.size()));
            std::copy(slice.begin(), slice.end(), shard.begin() + 2);
            present[i] = 1;
        }
        for (size_t j = 0; j < group.m && usable; ++j) {
            if (group.shards[j].empty()) continue;
            if (group.shards[j].size() != shardLength) {
                usable = false;
                break;
            }
            shards[k + j] = group.shards[j];
            present[k + j] = 1;
        }
        std::vector<uint8_t> wasPresent(present.begin(), present.begin() + k);
        if (usable && RsDecode(shards, present, k, shardLength)) {
            for (size_t i = 0; i < k; ++i) {
                if (wasPresent[i]) continue;
                const auto& shard = shards[i];
                const size_t length = LoadU16(shard.data());
                if (length == 0 || length + 2 > shardLength || length > kMaxReceivedSliceBytes) continue;
                StoreRebuilt(frame, first + i, std::vector<uint8_t>(shard.begin() + 2, shard.begin() + 2 + length),
                             nowUs, filled);
            }
        }
    }
    EraseGroup(frame, frame.rsGroups, it);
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
            auto next = std::next(f);
            EraseFrame(f);
            f = next;
        } else {
            ++f;
        }
    }
    return out;
}

}  // namespace brelin
