#pragma once

// What the capture loop knows about the viewer's picture, per cell of the 64-pixel grid: which
// cells are out of date (dirty), which the viewer shows from the video layer only (lossy) and when
// each last changed; the moves accepted from capture and not yet sent; the message sequence
// counter and the lossless batch numbering. Written by the capture thread alone (the loop and the
// video layer it calls), so nothing here is locked.
//
// Batches that carried moves are remembered by sequence number, so that when a loss comes to
// light the moves sent from then on (which may have copied content the viewer never had) can be
// undone by sending their destinations again.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "codec/CellGrid.h"
#include "host/SendAdmission.h"
#include "transport/WireTypes.h"

namespace brelin {

struct CaptureState {
    CellGrid grid;
    std::vector<uint8_t> dirty;        // 1: the viewer's copy of the cell is out of date
    std::vector<uint8_t> lossy;        // 1: the viewer shows the cell from the video layer only
    std::vector<uint64_t> changeTime;  // steady clock (us) of the cell's last change, 0 = never
    size_t lossyCount = 0;
    std::vector<MoveRect> pendingMoves;

    struct RememberedBatch {
        uint32_t sequence = 0;
        std::vector<MoveRect> moves;
    };
    static constexpr size_t kMaxRememberedBatches = 512;
    std::deque<RememberedBatch> rememberedBatches;  // oldest first

    uint32_t sequence = 1;        // the next message sequence number
    uint32_t lastBatchFrame = 0;  // frame number of the last TavrelBatch sent
    uint64_t batchCounter = 0;    // TavrelBatch messages sent
    SendAdmission admission;      // with the average cell message size

    // Sizes every set for the desktop, all clear.
    void Reset(uint32_t width, uint32_t height);

    uint32_t cellCount() const { return grid.cellCount(); }
    size_t DirtyCount() const;
    void MarkDirty(uint32_t cell) {
        if (cell < dirty.size()) dirty[cell] = 1;
    }
    void MarkAllDirty();
    // Marks the cells under a rectangle (clipped to the desktop); appends them to touched when given.
    void MarkRectDirty(int64_t x, int64_t y, int64_t width, int64_t height, std::vector<uint32_t>* touched = nullptr);

    // The move lies inside the desktop at source and destination with a positive size.
    bool MoveFits(const MoveRect& m) const;
    // No cell under the move's source is dirty.
    bool MoveSourceClean(const MoveRect& m) const;
    // Some cell under the move's source is one of the listed cells (marked 1 in the per-cell flags).
    bool MoveSourceCovers(const MoveRect& m, const std::vector<uint8_t>& cellFlags) const;
    void MarkMoveDestinationDirty(const MoveRect& m, std::vector<uint32_t>* touched = nullptr) {
        MarkRectDirty(m.dstX, m.dstY, m.width, m.height, touched);
    }
    // Every pending move becomes dirty destination cells.
    void ConvertPendingMovesToDirty();

    // A TavrelBatch with moves was sent as message sequence (the oldest is forgotten past 512).
    void RememberBatch(uint32_t sequence, const std::vector<MoveRect>& moves);
    // What the feedback declared lost in one pass: message sequence numbers, and the cells whose
    // latest message was among them. Forgets every remembered batch from the first lost number
    // on and marks its moves' destinations dirty, marks the lost cells dirty, and turns every
    // pending move that would copy from any of those cells (or from the destination of a pending
    // move turned before it), or that no longer fits, into dirty destination cells. Returns the
    // number of lost cells inside the grid.
    size_t RepairLosses(std::span<const uint32_t> lostSequences, std::span<const uint32_t> lostCells);

private:
    mutable std::vector<uint32_t> scratch_;
    std::vector<uint8_t> lostFlags_;
    std::vector<uint32_t> repaired_;
};

}  // namespace brelin
