#include "codec/HostTileCache.h"

#include <algorithm>

namespace brelin {

HostTileCache::HostTileCache(uint32_t slots) {
    slots = std::min<uint32_t>(slots, 65535);
    slots_.resize(slots);
    byHash_.reserve(slots);
    bySequence_.reserve(slots);
    // Stack order: slot 0 on top, so slots are handed out 0, 1, 2, ...
    free_.reserve(slots);
    for (uint32_t i = slots; i-- > 0;) free_.push_back(i);
}

void HostTileCache::Unlink(uint32_t s) {
    Slot& slot = slots_[s];
    if (slot.prev != kNone)
        slots_[slot.prev].next = slot.next;
    else
        head_ = slot.next;
    if (slot.next != kNone)
        slots_[slot.next].prev = slot.prev;
    else
        tail_ = slot.prev;
    slot.prev = slot.next = kNone;
}

void HostTileCache::PushFront(uint32_t s) {
    Slot& slot = slots_[s];
    slot.prev = kNone;
    slot.next = head_;
    if (head_ != kNone) slots_[head_].prev = s;
    head_ = s;
    if (tail_ == kNone) tail_ = s;
}

std::optional<HostTileCache::Hit> HostTileCache::Lookup(uint64_t hash) {
    auto it = byHash_.find(hash);
    if (it == byHash_.end()) return std::nullopt;
    uint32_t s = it->second;
    if (slots_[s].state != SlotState::Confirmed) return std::nullopt;
    if (head_ != s) {
        Unlink(s);
        PushFront(s);
    }
    return Hit{static_cast<uint16_t>(s), slots_[s].tag};
}

std::optional<uint16_t> HostTileCache::Reserve(uint64_t hash, uint32_t sequence) {
    if (byHash_.count(hash)) return std::nullopt;
    // A sequence number names one message; a second reservation under it would orphan the first.
    if (bySequence_.count(sequence)) return std::nullopt;
    uint32_t s;
    if (!free_.empty()) {
        s = free_.back();
        free_.pop_back();
    } else if (tail_ != kNone) {
        s = tail_;
        Unlink(s);
        byHash_.erase(slots_[s].hash);
        --confirmed_;
    } else {
        return std::nullopt;
    }
    Slot& slot = slots_[s];
    slot.state = SlotState::Pending;
    slot.hash = hash;
    slot.tag = static_cast<uint16_t>(sequence);
    byHash_[hash] = s;
    bySequence_[sequence] = s;
    return static_cast<uint16_t>(s);
}

void HostTileCache::Confirm(uint32_t sequence) {
    auto it = bySequence_.find(sequence);
    if (it == bySequence_.end()) return;
    uint32_t s = it->second;
    bySequence_.erase(it);
    slots_[s].state = SlotState::Confirmed;
    ++confirmed_;
    PushFront(s);
}

void HostTileCache::Drop(uint32_t sequence) {
    auto it = bySequence_.find(sequence);
    if (it == bySequence_.end()) return;
    uint32_t s = it->second;
    bySequence_.erase(it);
    byHash_.erase(slots_[s].hash);
    slots_[s].state = SlotState::Free;
    slots_[s].hash = 0;
    free_.push_back(s);
}

}  // namespace brelin
