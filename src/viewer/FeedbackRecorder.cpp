#include "viewer/FeedbackRecorder.h"

#include <algorithm>

#include "base/Sequence.h"

namespace brelin {

void FeedbackRecorder::RecordReceived(uint32_t sequence, uint64_t now) {
    lastRecord_.store(now, std::memory_order_relaxed);
    if (sequence == 0) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Modulo 2^32: after 0xFFFFFFFF come 0, 1, ...; the entries all lie in [base, highest].
        if (SequenceNewer(base_, sequence)) return;
        entries_.push_back(Arrival{sequence, now});
        if (SequenceNewer(sequence, highest_)) highest_ = sequence;
    }
    SendFeedbackIfDue(now);
}

bool FeedbackRecorder::DueLocked(uint64_t now) const {
    if (entries_.empty()) return false;
    // A caller whose clock reading predates the last report (another thread reported in
    // between) waits for the next check rather than reporting again at once.
    return entries_.size() >= kDueEntries || (now >= lastReport_ && now - lastReport_ >= kDueIntervalUs);
}

std::optional<TransportFeedbackReport> FeedbackRecorder::TakeReportIfDue(uint64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!DueLocked(now)) return std::nullopt;

    // By distance from the base, which orders them across a wrap. Stable, so a duplicate keeps
    // its first arrival.
    const uint32_t base = base_;
    std::stable_sort(entries_.begin(), entries_.end(), [base](const Arrival& a, const Arrival& b) {
        return SequenceDistance(a.sequence, base) < SequenceDistance(b.sequence, base);
    });
    uint32_t start = base_;
    if (SequenceDistance(highest_, base_) >= kWindow) start = highest_ - (kWindow - 1);

    TransportFeedbackReport rep;
    rep.base = start;
    rep.statusCount = static_cast<uint16_t>(highest_ - start + 1);
    rep.received.assign(rep.statusCount, 0);
    bool first = true;
    uint32_t prevSeq = 0;
    uint64_t prevTime = 0;
    for (const Arrival& a : entries_) {
        // Below the window start (modulo 2^32) the distance is beyond the report.
        if (SequenceDistance(a.sequence, start) >= rep.statusCount) continue;
        if (!first && a.sequence == prevSeq) continue;
        rep.received[a.sequence - start] = 1;
        if (first) {
            rep.referenceTime = a.time;
            rep.deltas.push_back(0);
            first = false;
        } else {
            const int64_t diff = static_cast<int64_t>(a.time - prevTime) / kTransportFeedbackDeltaUnitUs;
            rep.deltas.push_back(static_cast<int16_t>(std::clamp(diff, kDeltaMin, kDeltaMax)));
        }
        prevSeq = a.sequence;
        prevTime = a.time;
    }
    entries_.clear();
    base_ = highest_ + 1;
    lastReport_ = now;
    return rep;
}

void FeedbackRecorder::SendFeedbackIfDue(uint64_t now) {
    auto rep = TakeReportIfDue(now);
    if (!rep) return;
    auto message = BuildTransportFeedback(*rep);
    if (sendReport && !message.empty()) sendReport(std::move(message));
}

uint32_t FeedbackRecorder::base() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return base_;
}

uint32_t FeedbackRecorder::highest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return highest_;
}

size_t FeedbackRecorder::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace brelin
