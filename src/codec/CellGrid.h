#pragma once

// The 64-pixel cell grid both peers derive from the same desktop size. Cells are numbered
// row-major from the top-left corner; only the last column and the last row can be clipped.

#include <cstdint>
#include <optional>
#include <vector>

namespace brelin {

constexpr uint32_t kCellSize = 64;

struct CellRect {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

class CellGrid {
public:
    CellGrid() = default;
    CellGrid(uint32_t width, uint32_t height) { Reset(width, height); }

    void Reset(uint32_t width, uint32_t height);

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint32_t columns() const { return columns_; }
    uint32_t rows() const { return rows_; }
    uint32_t cellCount() const { return columns_ * rows_; }

    // The rectangle of a cell, or nothing when the index lies outside the grid.
    std::optional<CellRect> Rect(uint32_t index) const;

    // Appends, row-major, every cell that a rectangle touches, after clipping it to the desktop.
    void CellsUnder(int64_t x, int64_t y, int64_t width, int64_t height, std::vector<uint32_t>& out) const;

private:
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t columns_ = 0;
    uint32_t rows_ = 0;
};

}  // namespace brelin
