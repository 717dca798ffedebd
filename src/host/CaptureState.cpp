#include "host/CaptureState.h"

#include <algorithm>

#include "base/Sequence.h"

namespace brelin {

void CaptureState::Reset(uint32_t width, uint32_t height) {
    grid.Reset(width, height);
    const size_t n = grid.cellCount();
    dirty.assign(n, 0);
    lossy.assign(n, 0);
    changeTime.assign(n, 0);
    lossyCount = 0;
    pendingMoves.clear();
    rememberedBatches.clear();
}

size_t CaptureState::DirtyCount() const {
    return size_t(std::count(dirty.begin(), dirty.end(), uint8_t{1}));
}

void CaptureState::MarkAllDirty() {
    std::fill(dirty.begin(), dirty.end(), uint8_t{1});
}

void CaptureState::MarkRectDirty(int64_t x, int64_t y, int64_t width, int64_t height, std::vector<uint32_t>* touched) {
    scratch_.clear();
    grid.CellsUnder(x, y, width, height, scratch_);
    for (uint32_t c : scratch_) dirty[c] = 1;
    if (touched) touched->insert(touched->end(), scratch_.begin(), scratch_.end());
}

bool CaptureState::MoveFits(const MoveRect& m) const {
    const uint32_t w = grid.width(), h = grid.height();
    return m.width > 0 && m.height > 0 && uint32_t(m.srcX) + m.width <= w && uint32_t(m.dstX) + m.width <= w &&
           uint32_t(m.srcY) + m.height <= h && uint32_t(m.dstY) + m.height <= h;
}

bool CaptureState::MoveSourceClean(const MoveRect& m) const {
    return !MoveSourceCovers(m, dirty);
}

bool CaptureState::MoveSourceCovers(const MoveRect& m, const std::vector<uint8_t>& cellFlags) const {
    scratch_.clear();
    grid.CellsUnder(m.srcX, m.srcY, m.width, m.height, scratch_);
    for (uint32_t c : scratch_)
        if (c < cellFlags.size() && cellFlags[c]) return true;
    return false;
}

void CaptureState::ConvertPendingMovesToDirty() {
    for (const auto& m : pendingMoves) MarkMoveDestinationDirty(m);
    pendingMoves.clear();
}

void CaptureState::RememberBatch(uint32_t sequence, const std::vector<MoveRect>& moves) {
    rememberedBatches.push_back({sequence, moves});
    if (rememberedBatches.size() > kMaxRememberedBatches) rememberedBatches.pop_front();
}

size_t CaptureState::RepairLosses(std::span<const uint32_t> lostSequences, std::span<const uint32_t> lostCells) {
    if (lostSequences.empty() && lostCells.empty()) return 0;
    // Cells the viewer does not hold as the host believes: a pending move must not copy them.
    lostFlags_.assign(cellCount(), 0);
    auto flagRepaired = [&] {
        for (uint32_t c : repaired_) lostFlags_[c] = 1;
        repaired_.clear();
    };
    if (!lostSequences.empty()) {
        uint32_t smallest = lostSequences.front();
        for (uint32_t s : lostSequences)
            if (SequenceNewer(smallest, s)) smallest = s;
        // A batch at or after the first loss may have moved content the viewer never had, or
        // never arrived with its moves.
        while (!rememberedBatches.empty() && !SequenceNewer(smallest, rememberedBatches.back().sequence)) {
            for (const auto& m : rememberedBatches.back().moves) MarkMoveDestinationDirty(m, &repaired_);
            rememberedBatches.pop_back();
        }
        flagRepaired();
    }
    size_t lost = 0;
    for (uint32_t cell : lostCells) {
        if (cell >= cellCount()) continue;
        MarkDirty(cell);
        lostFlags_[cell] = 1;
        ++lost;
    }
    // In order, since the viewer applies them in order: a move removed here leaves its
    // destination to be sent as cells, so a later move copying from there goes too.
    for (size_t i = 0; i < pendingMoves.size();) {
        if (!MoveFits(pendingMoves[i]) || MoveSourceCovers(pendingMoves[i], lostFlags_)) {
            MarkMoveDestinationDirty(pendingMoves[i], &repaired_);
            flagRepaired();
            pendingMoves.erase(pendingMoves.begin() + ptrdiff_t(i));
        } else {
            ++i;
        }
    }
    return lost;
}

}  // namespace brelin
