#include "viewer/CellOwnershipMap.h"

#include <algorithm>

#include "codec/CellGrid.h"

namespace brelin {

void CellOwnershipMap::Size(uint32_t desktopWidth, uint32_t desktopHeight) {
    if (columns != 0 && desktopWidth == width && desktopHeight == height) return;
    width = desktopWidth;
    height = desktopHeight;
    const bool usable = desktopWidth != 0 && desktopHeight != 0 && desktopWidth <= kMaxDesktopDimension &&
                        desktopHeight <= kMaxDesktopDimension;
    // 64-bit sums so that no size can wrap to a small grid; the bound above keeps the product small.
    columns = usable ? static_cast<uint32_t>((uint64_t{desktopWidth} + kCellSize - 1) / kCellSize) : 0;
    rows = usable ? static_cast<uint32_t>((uint64_t{desktopHeight} + kCellSize - 1) / kCellSize) : 0;
    const size_t n = size_t{columns} * rows;
    owner.assign(n, kLossless);
    losslessFrame.assign(n, 0);
    videoFrame.assign(n, 0);
    videoTouched.assign(n, 0);
    dirty = true;
}

bool CellOwnershipMap::AcceptTile(size_t c, uint32_t frame) {
    if (c >= owner.size()) return true;
    if (videoTouched[c] && static_cast<int32_t>(frame - static_cast<uint32_t>(videoFrame[c])) <= 0) return false;
    losslessFrame[c] = static_cast<int32_t>(frame);
    if (owner[c] != kLossless) {
        owner[c] = kLossless;
        dirty = true;
    }
    return true;
}

void CellOwnershipMap::ApplyVideo(std::span<const uint8_t> covered, uint32_t tavrelFrame) {
    const size_t n = std::min(owner.size(), covered.size());
    for (size_t c = 0; c < n; ++c) {
        if (!covered[c]) continue;
        if (losslessFrame[c] != 0 && static_cast<int32_t>(static_cast<uint32_t>(losslessFrame[c]) - tavrelFrame) > 0) {
            continue;  // the canvas is newer than this video frame
        }
        videoFrame[c] = static_cast<int32_t>(tavrelFrame);
        videoTouched[c] = 1;
        if (owner[c] != kVideo) {
            owner[c] = kVideo;
            dirty = true;
        }
    }
}

}  // namespace brelin
