#include "codec/CellGrid.h"

#include <algorithm>

namespace brelin {

std::optional<DesktopSize> CheckedDesktopSize(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0 || width > kMaxDesktopDimension || height > kMaxDesktopDimension) return std::nullopt;
    DesktopSize d;
    d.width = width;
    d.height = height;
    d.columns = (width + kCellSize - 1) / kCellSize;
    d.rows = (height + kCellSize - 1) / kCellSize;
    d.cells = d.columns * d.rows;
    d.imageBytes = size_t{width} * height * 4;
    return d;
}

void CellGrid::Reset(uint32_t width, uint32_t height) {
    width_ = width;
    height_ = height;
    // 64-bit sums: a width near 2^32 must not wrap to a tiny column count.
    columns_ = static_cast<uint32_t>((uint64_t{width} + kCellSize - 1) / kCellSize);
    rows_ = static_cast<uint32_t>((uint64_t{height} + kCellSize - 1) / kCellSize);
}

std::optional<CellRect> CellGrid::Rect(uint32_t index) const {
    if (columns_ == 0 || index >= uint64_t{columns_} * rows_) return std::nullopt;
    CellRect r;
    r.x = (index % columns_) * kCellSize;
    r.y = (index / columns_) * kCellSize;
    r.width = std::min(width_ - r.x, kCellSize);
    r.height = std::min(height_ - r.y, kCellSize);
    return r;
}

void CellGrid::CellsUnder(int64_t x, int64_t y, int64_t width, int64_t height, std::vector<uint32_t>& out) const {
    int64_t left = std::max<int64_t>(x, 0);
    int64_t top = std::max<int64_t>(y, 0);
    int64_t right = std::min<int64_t>(x + width, width_);
    int64_t bottom = std::min<int64_t>(y + height, height_);
    if (width <= 0 || height <= 0 || left >= right || top >= bottom) return;
    uint32_t c0 = static_cast<uint32_t>(left / kCellSize);
    uint32_t c1 = static_cast<uint32_t>((right - 1) / kCellSize);
    uint32_t r0 = static_cast<uint32_t>(top / kCellSize);
    uint32_t r1 = static_cast<uint32_t>((bottom - 1) / kCellSize);
    for (uint32_t r = r0; r <= r1; ++r)
        for (uint32_t c = c0; c <= c1; ++c) out.push_back(r * columns_ + c);
}

}  // namespace brelin
