#include "viewer/FeedbackRecorder.h"

#include <algorithm>

#include "base/Sequence.h"

namespace brelin {

void FeedbackRecorder::SetReorderWindow(uint64_t windowUs) {
    std::lock_guard<std::mutex> lock(mutex_);
    reorderWindow_ = windowUs;
}

void FeedbackRecorder::RecordReceived(uint32_t sequence, uint64_t now) {
    lastRecord_.store(now, std::memory_order_relaxed);
    if (sequence == 0) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Modulo 2^32: after 0xFFFFFFFF come 0, 1, ...; the entries all lie in [base, highest].
        if (SequenceNewer(base_, sequence)) {
            lateArrivals_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        entries_.push_back(Arrival{sequence, now});
        if (SequenceNewer(sequence, highest_)) highest_ = sequence;
        // The message a report waits for came: what follows it may be reportable now.
        if (heldUntil_ != 0 && sequence == heldGap_) heldUntil_ = 0;
    }
    SendFeedbackIfDue(now);
}

bool FeedbackRecorder::DueLocked(uint64_t now) const {
    if (entries_.empty()) return false;
    if (heldUntil_ != 0 && now < heldUntil_) return false;
    if (backlog_) return true;
    // A caller whose clock reading predates the last report (another thread reported in
    // between) waits for the next check rather than reporting again at once.
    return entries_.size() >= kDueEntries || (now >= lastReport_ && now - lastReport_ >= kDueIntervalUs);
}

std::optional<TransportFeedbackReport> FeedbackRecorder::TakeReportIfDue(uint64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!DueLocked(now)) return std::nullopt;

    // By distance from the base; stable, so a duplicate keeps its first arrival, and the
    // duplicates go.
    {
        const uint32_t from = base_;
        std::stable_sort(entries_.begin(), entries_.end(),
                         [from](const Arrival& a, const Arrival& b) { return a.sequence - from < b.sequence - from; });
    }
    entries_.erase(std::unique(entries_.begin(), entries_.end(),
                               [](const Arrival& a, const Arrival& b) { return a.sequence == b.sequence; }),
                   entries_.end());
    // A run of 4096 numbers or more with nothing received before the first arrival is not
    // reported number by number (a host that jumps its counter would get up to 2^31 / 4096 empty
    // reports): the report starts 4095 numbers before that arrival, and the host's history times
    // out what lies before it.
    if (!entries_.empty() && entries_.front().sequence - base_ >= kWindow)
        base_ = entries_.front().sequence - (kWindow - 1);
    const uint32_t base = base_;

    // The report ends before the first gap that is still inside the reordering window: a gap is
    // settled once the earliest arrival of any message behind it lies a whole window back.
    const size_t n = entries_.size();
    std::vector<uint64_t> earliestBehind(n);
    for (size_t i = n; i-- > 0;)
        earliestBehind[i] = i + 1 < n ? std::min(entries_[i].time, earliestBehind[i + 1]) : entries_[i].time;
    size_t count = n;
    uint32_t expected = base;
    heldUntil_ = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t s = entries_[i].sequence;
        if (s != expected && reorderWindow_ > 0) {
            const uint64_t t = earliestBehind[i];
            if (now < t || now - t < reorderWindow_) {
                count = i;
                heldGap_ = expected;
                heldUntil_ = t + reorderWindow_;
                break;
            }
        }
        expected = s + 1;
    }
    if (count == 0) return std::nullopt;  // the gap is at the base: nothing to report yet
    uint32_t last = entries_[count - 1].sequence;

    // At most 4096 numbers per report: a longer run goes out in consecutive reports.
    backlog_ = false;
    if (last - base >= kWindow) {
        last = base + (kWindow - 1);
        count =
            static_cast<size_t>(std::partition_point(entries_.begin(), entries_.begin() + static_cast<ptrdiff_t>(count),
                                                     [base](const Arrival& a) { return a.sequence - base < kWindow; }) -
                                entries_.begin());
        backlog_ = true;
    }

    TransportFeedbackReport rep;
    rep.base = base;
    rep.statusCount = static_cast<uint16_t>(last - base + 1);
    rep.received.assign(rep.statusCount, 0);
    uint64_t prevTime = 0;
    for (size_t i = 0; i < count; ++i) {
        const Arrival& a = entries_[i];
        rep.received[a.sequence - base] = 1;
        if (i == 0) {
            rep.referenceTime = a.time;
            rep.deltas.push_back(0);
        } else {
            const int64_t diff = static_cast<int64_t>(a.time - prevTime) / kTransportFeedbackDeltaUnitUs;
            rep.deltas.push_back(static_cast<int16_t>(std::clamp(diff, kDeltaMin, kDeltaMax)));
        }
        prevTime = a.time;
    }
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<ptrdiff_t>(count));
    base_ = last + 1;
    lastReport_ = now;
    return rep;
}

void FeedbackRecorder::SendFeedbackIfDue(uint64_t now) {
    for (int i = 0; i < kMaxReportsPerCall; ++i) {
        auto rep = TakeReportIfDue(now);
        if (!rep) return;
        auto message = BuildTransportFeedback(*rep);
        if (sendReport && !message.empty()) sendReport(std::move(message));
    }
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
