#include "host/CongestionController.h"

namespace brelin {

CongestionController::CongestionController(const BandwidthEstimatorConfig& config)
    : estimator_(config), target_(static_cast<uint64_t>(config.startBps)) {
    history_.SetResultCallback([this](uint32_t sequence, bool acknowledged) {
        (acknowledged ? results_.acknowledged : results_.lost).push_back(sequence);
    });
}

void CongestionController::Record(uint32_t sequence, uint32_t cell, uint32_t size, uint64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    history_.Record(sequence, cell, size, now);
}

CongestionController::Results CongestionController::ExpireAndTakeResults(uint64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    history_.Expire(now, results_.lostCells);
    Results out;
    std::swap(out, results_);
    return out;
}

void CongestionController::ApplyFeedback(const TransportFeedbackReport& report, uint64_t now) {
    const size_t n = report.statusCount;
    if (report.received.size() != n || report.arrivalTimes.size() != n) return;

    std::lock_guard<std::mutex> lock(mutex_);
    samples_.clear();
    for (size_t i = 0; i < n; ++i) {
        const uint32_t sequence = report.base + static_cast<uint32_t>(i);
        const SentPacketHistory::Entry* e = history_.Find(sequence);
        if (!e || e->state != SentPacketHistory::State::Pending) continue;
        const bool received = report.received[i] != 0;
        uint64_t arrival = received ? report.arrivalTimes[i] : 0;
        if (received && arrival < 1) arrival = 1;
        samples_.push_back(FeedbackSample{sequence, e->size, e->sent, arrival, received});
        history_.Mark(sequence, received, results_.lostCells);
    }
    estimator_.Update(samples_, now);
    target_.store(static_cast<uint64_t>(estimator_.target()), std::memory_order_relaxed);
    acked_.store(estimator_.ackedBps(), std::memory_order_relaxed);
    lossFraction_.store(estimator_.lossFraction(), std::memory_order_relaxed);
}

bool CongestionController::ApplyFeedbackPayload(std::span<const uint8_t> payload, uint64_t now) {
    auto report = ParseTransportFeedback(payload, malformedLog_);
    if (!report) return false;
    ApplyFeedback(*report, now);
    return true;
}

uint64_t CongestionController::InFlight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return history_.InFlight();
}

}  // namespace brelin
