#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>
#include <vector>

namespace brelin {

constexpr uint32_t kNoCell = 0xFFFFFFFF;

// Every host message that carries a sequence number, by sequence number, until feedback or a
// timeout settles it. Not thread-safe: the owner guards it with the session's feedback lock, and
// the result callback runs under that lock.
class SentPacketHistory {
public:
    static constexpr uint64_t kLossTimeoutUs = 1'000'000;
    static constexpr uint64_t kRetentionUs = 2'000'000;

    enum class State : uint8_t { Pending = 0, Acknowledged = 1, Lost = 2 };

    struct Entry {
        uint32_t cell = kNoCell;
        uint32_t size = 0;
        uint64_t sent = 0;
        State state = State::Pending;
    };

    // Called once per entry as it leaves the pending state: (sequence number, acknowledged).
    using ResultCallback = std::function<void(uint32_t, bool)>;

    void SetResultCallback(ResultCallback cb) { onResult_ = std::move(cb); }

    // Appends an entry. A sequence number that does not follow the last entry restarts the
    // history (and the cell map) at that number.
    void Record(uint32_t sequence, uint32_t cell, uint32_t size, uint64_t now);

    // Settles a pending entry; numbers outside the history and settled entries are ignored. A lost
    // entry whose cell the cell map still attributes to it appends that cell to lostCells.
    void Mark(uint32_t sequence, bool acknowledged, std::vector<uint32_t>& lostCells);

    // Declares entries older than the loss timeout lost and drops entries past retention.
    void Expire(uint64_t now, std::vector<uint32_t>& lostCells);

    // The entry for a sequence number, or nullptr when not held.
    const Entry* Find(uint32_t sequence) const;

    uint64_t InFlight() const { return inFlight_; }
    uint64_t AcknowledgedBytes() const { return ackedBytes_; }
    size_t Size() const { return entries_.size(); }
    bool Empty() const { return entries_.empty(); }
    uint32_t FirstSequence() const { return first_; }
    uint32_t NextToCheck() const { return nextToCheck_; }
    // Latest sequence number that carried the cell, when the history still holds it.
    bool CellSequence(uint32_t cell, uint32_t& sequence) const;

private:
    bool Holds(uint32_t sequence) const { return sequence - first_ < entries_.size(); }

    std::deque<Entry> entries_;
    uint32_t first_ = 0;
    uint32_t nextToCheck_ = 0;
    uint64_t inFlight_ = 0;
    uint64_t ackedBytes_ = 0;
    std::unordered_map<uint32_t, uint32_t> cellMap_;
    ResultCallback onResult_;
};

}  // namespace brelin
