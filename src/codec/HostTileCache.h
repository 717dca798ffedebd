#pragma once

// The host's end of the cell cache: which content the viewer holds in which of its slots.
// A slot is filled by a TavrelCell that carries its number (pending until the viewer's
// feedback acknowledges that message, then confirmed); only confirmed slots produce hits.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace brelin {

constexpr uint32_t kTileCacheSlots = 4096;  // must equal the viewer's

class HostTileCache {
public:
    struct Hit {
        uint16_t slot = 0;
        uint16_t tag = 0;
    };
    enum class SlotState : uint8_t { Free, Pending, Confirmed };

    explicit HostTileCache(uint32_t slots = kTileCacheSlots);

    // A confirmed slot holding this content; the hit makes it the most recently used.
    std::optional<Hit> Lookup(uint64_t hash);
    // A slot for content about to be sent in the message numbered sequence, or nothing when the
    // content is already cached (pending or confirmed) or no slot can be had.
    std::optional<uint16_t> Reserve(uint64_t hash, uint32_t sequence);
    // The viewer acknowledged the message: its pending slot becomes confirmed.
    void Confirm(uint32_t sequence);
    // The message was lost or never sent: its pending slot becomes free.
    void Drop(uint32_t sequence);

    uint32_t slotCount() const { return static_cast<uint32_t>(slots_.size()); }
    SlotState state(uint16_t slot) const { return slot < slots_.size() ? slots_[slot].state : SlotState::Free; }
    size_t pendingCount() const { return bySequence_.size(); }
    size_t confirmedCount() const { return confirmed_; }
    size_t freeCount() const { return free_.size(); }

private:
    static constexpr uint32_t kNone = 0xFFFFFFFF;
    struct Slot {
        SlotState state = SlotState::Free;
        uint16_t tag = 0;
        uint64_t hash = 0;
        uint32_t prev = kNone;  // recency list neighbours (confirmed slots only)
        uint32_t next = kNone;
    };

    void Unlink(uint32_t slot);
    void PushFront(uint32_t slot);

    std::vector<Slot> slots_;
    std::unordered_map<uint64_t, uint32_t> byHash_;      // pending and confirmed slots
    std::unordered_map<uint32_t, uint32_t> bySequence_;  // pending slots only
    std::vector<uint32_t> free_;                         // top at the back
    uint32_t head_ = kNone;                              // most recently used confirmed slot
    uint32_t tail_ = kNone;                              // least recently used
    size_t confirmed_ = 0;
};

}  // namespace brelin
