#include "host/CaptureState.h"

#include <algorithm>

namespace brelin {

void CaptureState::Reset(uint32_t width, uint32_t height) {
    grid.Reset(width, height);
    const size_t n = grid.cellCount();
    dirty.assign(n, 0);
    lossy.assign(n, 0);
    changeTime.assign(n, 0);
    lossyCount = 0;
    pendingMoves.clear();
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

}  // namespace brelin
