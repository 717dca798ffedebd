#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace brelin {

// Decides, per capture pass, whether lossless cells may be sent and how many bytes of them:
// bounded by 0.35 s of data in flight at the target rate and by the pacer's class-3 budget.
class SendAdmission {
public:
    static constexpr double kInFlightSeconds = 0.35;
    static constexpr uint64_t kMinInFlightCap = 24'576;
    static constexpr uint64_t kMaxInFlightCap = 1'048'576;
    static constexpr uint64_t kMaxBufferedBytes = 262'144;
    static constexpr double kInitialAverageCellBytes = 4096;
    static constexpr double kMinAverageCellBytes = 256;
    static constexpr size_t kMinCellsToEncode = 8;
    static constexpr size_t kBatchHeaderBytes = 29;
    static constexpr size_t kMoveBytes = 12;
    static constexpr size_t kCellOverheadBytes = 19;
    static constexpr size_t kMaxCellsPerBatch = 65'535;

    struct Inputs {
        bool fragmentsQueued = false;  // the video fragment queue is not empty
        int64_t availableMedia = 0;    // pacer Available(3)
        uint64_t inFlight = 0;         // history in-flight bytes
        uint64_t buffered = 0;         // "video" channel buffered amount at the start of the pass
        uint64_t targetBps = 0;
    };
    struct Decision {
        uint64_t cap = 0;  // in-flight cap, bytes
        bool paced = false;
        int64_t byteBudget = 0;
    };

    static uint64_t InFlightCap(uint64_t targetBps);
    static Decision Evaluate(const Inputs& in);

    // Cells to encode this pass for a byte budget.
    size_t CellsToEncode(int64_t byteBudget) const;
    // Lossy cells to refine when fewer dirty cells than cellsToEncode were found.
    size_t RefineCount(int64_t availableRefinement, size_t cellsToEncode, size_t dirtyFound) const;
    // After a batch that sent at least one cell: folds in the mean size of its cell messages.
    void OnBatchSent(uint64_t cellMessageBytes, size_t cellsSent);
    double averageCellBytes() const { return avgCell_; }
    // Replaces the average outright (a trial encode of every dirty cell measured it).
    void SetAverageCellBytes(double bytes) { avgCell_ = bytes; }

    // How many of the encoded cells (given by payload size, in order) go into the batch: cells
    // are taken while the running size before adding one is below the budget; at most 65 535.
    static size_t CutBatch(size_t moveCount, std::span<const size_t> payloadSizes, int64_t byteBudget);

private:
    double Divisor() const;
    double avgCell_ = kInitialAverageCellBytes;
};

}  // namespace brelin
