#include <gtest/gtest.h>

#include "viewer/CellOwnershipMap.h"

namespace brelin {
namespace {

TEST(CellOwnershipMap, SizesTheGridAndRebuildsOnlyOnAChange) {
    CellOwnershipMap map;
    map.Size(1366, 768);
    EXPECT_EQ(map.columns, 22u);
    EXPECT_EQ(map.rows, 12u);
    EXPECT_EQ(map.cells(), 264u);
    EXPECT_TRUE(map.dirty);
    map.dirty = false;
    map.owner[3] = CellOwnershipMap::kVideo;
    map.Size(1366, 768);
    EXPECT_FALSE(map.dirty);
    EXPECT_EQ(map.owner[3], CellOwnershipMap::kVideo);
    map.Size(64, 64);
    EXPECT_EQ(map.cells(), 1u);
    EXPECT_EQ(map.owner[0], CellOwnershipMap::kLossless);
    EXPECT_TRUE(map.dirty);
    // Sizes no host can have leave no grid behind (and no huge allocation).
    for (uint32_t bad : {0u, kMaxDesktopDimension + 1, 0xFFFFFFFFu}) {
        map.Size(bad, 64);
        EXPECT_EQ(map.cells(), 0u) << bad;
        EXPECT_EQ(map.columns, 0u);
    }
}

// A cell covered by video with Tavrel frame number 100 keeps the video for Tavrel frame 100 and
// goes back to the canvas with frame 101; a video frame older than the canvas leaves the cell.
TEST(CellOwnershipMap, OrdersVideoAndCanvasByFrameNumber) {
    CellOwnershipMap map;
    map.Size(128, 64);
    std::vector<uint8_t> both = {1, 1};
    EXPECT_TRUE(map.AcceptTile(1, 105));
    map.dirty = false;
    map.ApplyVideo(both, 100);
    EXPECT_EQ(map.owner[0], CellOwnershipMap::kVideo);
    EXPECT_EQ(map.owner[1], CellOwnershipMap::kLossless);  // canvas frame 105 is newer
    EXPECT_TRUE(map.dirty);
    EXPECT_FALSE(map.AcceptTile(0, 100));
    EXPECT_EQ(map.owner[0], CellOwnershipMap::kVideo);
    EXPECT_TRUE(map.AcceptTile(0, 101));
    EXPECT_EQ(map.owner[0], CellOwnershipMap::kLossless);
    EXPECT_EQ(map.losslessFrame[0], 101);
    // Frame numbers compare modulo 2^32.
    map.ApplyVideo(both, 0xFFFFFFF0u);
    EXPECT_EQ(map.owner[0], CellOwnershipMap::kLossless);
    CellOwnershipMap wrapped;
    wrapped.Size(64, 64);
    wrapped.ApplyVideo(std::vector<uint8_t>{1}, 0xFFFFFFFEu);
    EXPECT_EQ(wrapped.owner[0], CellOwnershipMap::kVideo);
    EXPECT_FALSE(wrapped.AcceptTile(0, 0xFFFFFFFEu));
    EXPECT_TRUE(wrapped.AcceptTile(0, 1));  // three frames later, across the wrap
    // An index outside the map is not refused.
    EXPECT_TRUE(map.AcceptTile(99, 1));
}

}  // namespace
}  // namespace brelin
