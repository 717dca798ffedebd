#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "host/BandwidthEstimator.h"
#include "host/SentPacketHistory.h"
#include "transport/TransportFeedback.h"

namespace brelin {

// The host session's congestion state behind its feedback lock: the sent-packet history, the
// result lists the capture loop drains, and the bandwidth estimator fed by TransportFeedback.
// Feedback arrives on a data-channel thread; recording and expiry run on the capture thread.
// Callers that also hold the send lock take it first: nothing here takes it.
class CongestionController {
public:
    struct Results {
        std::vector<uint32_t> acknowledged;  // sequence numbers
        std::vector<uint32_t> lost;          // sequence numbers
        std::vector<uint32_t> lostCells;     // cell indices whose latest message was lost
    };

    explicit CongestionController(const BandwidthEstimatorConfig& config = {});

    // Every message that carries a sequence number, when it is sent.
    void Record(uint32_t sequence, uint32_t cell, uint32_t size, uint64_t now);

    // Runs send() and, when it reports the message sent, records it, all under the feedback lock,
    // so that no report can settle the number before the history holds it. The caller holds the
    // send lock (taken first). Exceptions from send() propagate; nothing is recorded then.
    template <typename Send>
    bool SendAndRecord(uint32_t sequence, uint32_t cell, uint32_t size, uint64_t now, Send&& send) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!send()) return false;
        history_.Record(sequence, cell, size, now);
        return true;
    }

    // One capture-loop pass: time out and retire history entries, then hand over and empty the
    // result lists.
    Results ExpireAndTakeResults(uint64_t now);

    // Applies one decoded report (from ParseTransportFeedback) at host time now: settles the
    // messages it names, updates the estimate and exports it. A report whose vectors do not
    // match its status count is ignored.
    void ApplyFeedback(const TransportFeedbackReport& report, uint64_t now);

    // Parses (logging a malformed report) and applies. False when the payload was rejected; it
    // then changes nothing.
    bool ApplyFeedbackPayload(std::span<const uint8_t> payload, uint64_t now);

    uint64_t InFlight() const;

    // Values exported by feedback processing; readable from any thread without the lock.
    uint64_t TargetBps() const { return target_.load(std::memory_order_relaxed); }
    uint64_t AckedBps() const { return acked_.load(std::memory_order_relaxed); }
    double LossFraction() const { return lossFraction_.load(std::memory_order_relaxed); }

    // Runs fn(history, estimator) under the feedback lock (diagnostics and tests).
    template <typename F>
    auto Inspect(F&& fn) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return fn(history_, estimator_);
    }

private:
    mutable std::mutex mutex_;  // the feedback lock
    SentPacketHistory history_;
    BandwidthEstimator estimator_;
    Results results_;
    std::vector<FeedbackSample> samples_;  // reused per report
    std::atomic<uint64_t> target_;
    std::atomic<uint64_t> acked_{0};
    std::atomic<double> lossFraction_{0};
    LogLimiter malformedLog_{kMalformedFeedbackKind};
};

}  // namespace brelin
