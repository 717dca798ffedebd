#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "transport/TransportFeedback.h"

namespace brelin {

// The viewer's record of host messages that arrived, turned into TransportFeedback reports
// after 30 messages or 50 ms. Sequence numbers compare modulo 2^32, so reports go on across
// 0xFFFFFFFF -> 0. Guarded by its own lock (the viewer's feedback lock), which is
// released before the report is handed to the sender, so the sender may take the send lock.
//
// On the unordered "video" channel a message can arrive after later ones (the channel resends a
// lost packet within the message lifetime). A report covers every number from its base to its
// last, so a number missing from it is taken as lost by the host, and the recorder ignores the
// message when it comes after all: a false loss. A report therefore stops before a gap that is
// younger than the reordering window (measured from the first arrival of a message behind the
// gap); what lies behind the gap waits for the next report, which goes out once the gap is filled
// or has been open for the whole window.
class FeedbackRecorder {
public:
    static constexpr size_t kDueEntries = 30;
    static constexpr uint64_t kDueIntervalUs = 50'000;
    static constexpr uint32_t kWindow = kTransportFeedbackMaxStatus;
    static constexpr int64_t kDeltaMin = -32768;
    static constexpr int64_t kDeltaMax = 32767;
    // Reports built by one SendFeedbackIfDue call at most (a backlog above 4096 numbers goes out
    // in consecutive reports).
    static constexpr int kMaxReportsPerCall = 8;

    // Receives each serialised report (the whole message). Set before the first record; called
    // without the feedback lock held. The caller sends it on "input" if that channel is open.
    std::function<void(std::vector<uint8_t>)> sendReport;

    // How long a gap may stay open before the numbers in it are reported lost; 0 (the default)
    // reports every gap at once. The viewer session sets the "video" channel's message lifetime,
    // after which the channel no longer delivers a message. Set before the first record.
    void SetReorderWindow(uint64_t windowUs);

    // Every accepted message that carries a sequence number, at viewer time now (us).
    // Sequence number 0 is not recorded but still counts as an arrival.
    void RecordReceived(uint32_t sequence, uint64_t now);

    // Builds the due reports and hands them to sendReport.
    void SendFeedbackIfDue(uint64_t now);

    // Builds and returns the next due report (taking its entries), or nothing when none is due.
    std::optional<TransportFeedbackReport> TakeReportIfDue(uint64_t now);

    // Viewer time of the last RecordReceived, 0 when none happened yet (the resync watchdog).
    uint64_t LastRecordTime() const { return lastRecord_.load(std::memory_order_relaxed); }

    uint32_t base() const;
    uint32_t highest() const;
    size_t pending() const;
    // Messages that arrived after a report had covered their number: the host counted each as
    // lost (a false loss) unless it was a duplicate of one reported received.
    uint64_t lateArrivals() const { return lateArrivals_.load(std::memory_order_relaxed); }

private:
    struct Arrival {
        uint32_t sequence;
        uint64_t time;
    };

    bool DueLocked(uint64_t now) const;

    mutable std::mutex mutex_;
    std::vector<Arrival> entries_;
    uint32_t base_ = 1;
    uint32_t highest_ = 0;
    uint64_t lastReport_ = 0;
    uint64_t reorderWindow_ = 0;
    // A report was held back at the gap starting at heldGap_: nothing is due before heldUntil_
    // unless that number arrives. 0: no hold.
    uint64_t heldUntil_ = 0;
    uint32_t heldGap_ = 0;
    bool backlog_ = false;  // the last report stopped at 4096 numbers: the next one is due at once
    std::atomic<uint64_t> lastRecord_{0};
    std::atomic<uint64_t> lateArrivals_{0};
};

}  // namespace brelin
