#include "host/SendAdmission.h"

#include <algorithm>
#include <cmath>

namespace brelin {

uint64_t SendAdmission::InFlightCap(uint64_t targetBps) {
    const auto cap = static_cast<uint64_t>(static_cast<double>(targetBps) * kInFlightSeconds / 8);
    return std::clamp(cap, kMinInFlightCap, kMaxInFlightCap);
}

SendAdmission::Decision SendAdmission::Evaluate(const Inputs& in) {
    Decision d;
    d.cap = InFlightCap(in.targetBps);
    d.paced = in.fragmentsQueued || in.availableMedia <= 0 || in.inFlight >= d.cap || in.buffered > kMaxBufferedBytes;
    const int64_t room = in.inFlight >= d.cap ? 0 : static_cast<int64_t>(d.cap - in.inFlight);
    d.byteBudget = std::min(room, std::max<int64_t>(in.availableMedia, 0));
    return d;
}

double SendAdmission::Divisor() const {
    return std::max(kMinAverageCellBytes, avgCell_);
}

size_t SendAdmission::CellsToEncode(int64_t byteBudget) const {
    const double n = std::floor(static_cast<double>(std::max<int64_t>(byteBudget, 0)) / Divisor());
    return std::max(kMinCellsToEncode, static_cast<size_t>(n));
}

size_t SendAdmission::RefineCount(int64_t availableRefinement, size_t cellsToEncode, size_t dirtyFound) const {
    if (availableRefinement <= 0 || dirtyFound >= cellsToEncode) return 0;
    auto n = static_cast<size_t>(std::floor(static_cast<double>(availableRefinement) / Divisor()));
    // The refinement share is half the burst; once the average cell outgrows it (noisy content at
    // a low rate) the division gives 0 on every pass, and since only sent batches move the average,
    // lossy cells would stay lossy for good. One cell goes whenever the share is not empty; its size
    // drives the budget below zero and paces the next one.
    if (n == 0) n = 1;
    return std::min(n, cellsToEncode - dirtyFound);
}

void SendAdmission::OnBatchSent(uint64_t cellMessageBytes, size_t cellsSent) {
    if (cellsSent == 0) return;
    avgCell_ = 0.8 * avgCell_ + 0.2 * (static_cast<double>(cellMessageBytes) / static_cast<double>(cellsSent));
}

size_t SendAdmission::CutBatch(size_t moveCount, std::span<const size_t> payloadSizes, int64_t byteBudget) {
    if (byteBudget <= 0) return 0;
    const auto budget = static_cast<uint64_t>(byteBudget);
    uint64_t running = kBatchHeaderBytes + kMoveBytes * moveCount;
    size_t taken = 0;
    for (size_t size : payloadSizes) {
        if (taken == kMaxCellsPerBatch || running >= budget) break;
        running += size + kCellOverheadBytes;
        ++taken;
    }
    return taken;
}

}  // namespace brelin
