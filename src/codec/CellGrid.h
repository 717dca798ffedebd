#pragma once

// The 64-pixel cell grid both peers derive from the same desktop size. Cells are numbered
// row-major from the top-left corner; only the last column and the last row can be clipped.

#include <cstdint>
#include <optional>
#include <vector>

namespace brelin {

constexpr uint32_t kCellSize = 64;
// The largest desktop side the program works with (screen capture caps there too). A desktop
// size from a peer (the host's Hello) goes through CheckedDesktopSize before anything is sized
// from it.
constexpr uint32_t kMaxDesktopDimension = 8192;

struct CellRect {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// A desktop size from outside, with what is derived from it computed without overflow.
struct DesktopSize {
    uint32_t width = 0, height = 0;
    uint32_t columns = 0, rows = 0;
    uint32_t cells = 0;     // columns * rows, at most 128 * 128
    size_t imageBytes = 0;  // width * height * 4, BGRA
};

// Nothing unless both sides are 1..kMaxDesktopDimension.
std::optional<DesktopSize> CheckedDesktopSize(uint32_t width, uint32_t height);

class CellGrid {
public:
    CellGrid() = default;
    CellGrid(uint32_t width, uint32_t height) { Reset(width, height); }

    void Reset(uint32_t width, uint32_t height);

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint32_t columns() const { return columns_; }
    uint32_t rows() const { return rows_; }
    // Exact for every desktop CheckedDesktopSize accepts; never more than 2^32 - 1.
    uint32_t cellCount() const {
        const uint64_t n = uint64_t{columns_} * rows_;
        return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
    }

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
