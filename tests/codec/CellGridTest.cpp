#include <gtest/gtest.h>

#include <cstdint>

#include "codec/CellGrid.h"

using namespace brelin;

// A desktop size from a peer is taken only within 1..8192 a side, and everything sized from it
// is computed without overflow.
TEST(CellGrid, DesktopSizesFromAPeerAreChecked) {
    struct Case {
        uint32_t width, height;
        bool ok;
        uint32_t columns, rows;
    } cases[] = {
        {1920, 1080, true, 30, 17}, {8192, 8192, true, 128, 128},
        {1, 1, true, 1, 1},         {8193, 1080, false, 0, 0},
        {1920, 8193, false, 0, 0},  {0, 1080, false, 0, 0},
        {1920, 0, false, 0, 0},     {UINT32_MAX, UINT32_MAX, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        auto d = CheckedDesktopSize(c.width, c.height);
        ASSERT_EQ(d.has_value(), c.ok);
        if (!d) continue;
        EXPECT_EQ(d->columns, c.columns);
        EXPECT_EQ(d->rows, c.rows);
        EXPECT_EQ(d->cells, c.columns * c.rows);
        EXPECT_EQ(d->imageBytes, size_t{c.width} * c.height * 4);
        CellGrid grid(c.width, c.height);
        EXPECT_EQ(grid.cellCount(), d->cells);
    }
    // The grid itself never wraps its counts, whatever it is given.
    CellGrid huge(UINT32_MAX, UINT32_MAX);
    EXPECT_EQ(huge.columns(), 67108864u);
    EXPECT_EQ(huge.cellCount(), UINT32_MAX);
}
