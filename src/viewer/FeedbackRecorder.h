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
class FeedbackRecorder {
public:
    static constexpr size_t kDueEntries = 30;
    static constexpr uint64_t kDueIntervalUs = 50'000;
    static constexpr uint32_t kWindow = kTransportFeedbackMaxStatus;
    static constexpr int64_t kDeltaMin = -32768;
    static constexpr int64_t kDeltaMax = 32767;

    // Receives each serialised report (the whole message). Set before the first record; called
    // without the feedback lock held. The caller sends it on "input" if that channel is open.
    std::function<void(std::vector<uint8_t>)> sendReport;

    // Every accepted message that carries a sequence number, at viewer time now (us).
    // Sequence number 0 is not recorded but still counts as an arrival.
    void RecordReceived(uint32_t sequence, uint64_t now);

    // Builds a report when one is due and hands it to sendReport.
    void SendFeedbackIfDue(uint64_t now);

    // Builds and returns the due report (clearing the entries), or nothing when none is due.
    std::optional<TransportFeedbackReport> TakeReportIfDue(uint64_t now);

    // Viewer time of the last RecordReceived, 0 when none happened yet (the resync watchdog).
    uint64_t LastRecordTime() const { return lastRecord_.load(std::memory_order_relaxed); }

    uint32_t base() const;
    uint32_t highest() const;
    size_t pending() const;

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
    std::atomic<uint64_t> lastRecord_{0};
};

}  // namespace brelin
