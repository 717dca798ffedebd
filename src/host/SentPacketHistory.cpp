#include "host/SentPacketHistory.h"

namespace brelin {

void SentPacketHistory::Record(uint32_t sequence, uint32_t cell, uint32_t size, uint64_t now) {
    if (entries_.empty() || sequence != first_ + static_cast<uint32_t>(entries_.size())) {
        // A gap or a jump back: nothing held can be matched to feedback any more. Pending
        // entries leave without being reported, as they would at retention.
        entries_.clear();
        cellMap_.clear();
        inFlight_ = 0;
        first_ = sequence;
        nextToCheck_ = sequence;
    }
    entries_.push_back(Entry{cell, size, now, State::Pending});
    inFlight_ += size;
    if (cell != kNoCell) cellMap_[cell] = sequence;
}

void SentPacketHistory::Mark(uint32_t sequence, bool acknowledged, std::vector<uint32_t>& lostCells) {
    if (!Holds(sequence)) return;
    Entry& e = entries_[sequence - first_];
    if (e.state != State::Pending) return;
    inFlight_ -= e.size;
    if (acknowledged) {
        e.state = State::Acknowledged;
        ackedBytes_ += e.size;
    } else {
        e.state = State::Lost;
        if (e.cell != kNoCell) {
            auto it = cellMap_.find(e.cell);
            if (it != cellMap_.end() && it->second == sequence) lostCells.push_back(e.cell);
        }
    }
    if (onResult_) onResult_(sequence, acknowledged);
}

void SentPacketHistory::Expire(uint64_t now, std::vector<uint32_t>& lostCells) {
    while (Holds(nextToCheck_)) {
        const Entry& e = entries_[nextToCheck_ - first_];
        if (!(now > e.sent && now - e.sent > kLossTimeoutUs)) break;
        Mark(nextToCheck_, false, lostCells);
        ++nextToCheck_;
    }
    while (!entries_.empty()) {
        const Entry& e = entries_.front();
        if (!(now > e.sent && now - e.sent > kRetentionUs)) break;
        if (e.state == State::Pending) inFlight_ -= e.size;
        if (e.cell != kNoCell) {
            auto it = cellMap_.find(e.cell);
            if (it != cellMap_.end() && it->second == first_) cellMap_.erase(it);
        }
        entries_.pop_front();
        ++first_;
    }
    if (static_cast<int32_t>(nextToCheck_ - first_) < 0) nextToCheck_ = first_;
}

const SentPacketHistory::Entry* SentPacketHistory::Find(uint32_t sequence) const {
    return Holds(sequence) ? &entries_[sequence - first_] : nullptr;
}

bool SentPacketHistory::CellSequence(uint32_t cell, uint32_t& sequence) const {
    auto it = cellMap_.find(cell);
    if (it == cellMap_.end()) return false;
    sequence = it->second;
    return true;
}

}  // namespace brelin
