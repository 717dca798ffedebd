#pragma once

// Which layer the compositor shows in each 64-pixel cell of the remote desktop: the lossless
// canvas or the decoded video. The owner bytes are the renderer's mask; the frame numbers decide,
// cell by cell, whether a Tavrel frame or a video frame is the newer picture.

#include <cstdint>
#include <span>
#include <vector>

#include "codec/CellGrid.h"  // kMaxDesktopDimension: the largest desktop side accepted from a host

namespace brelin {

struct CellOwnershipMap {
    static constexpr uint8_t kVideo = 0;
    static constexpr uint8_t kLossless = 1;

    std::vector<uint8_t> owner;          // kLossless or kVideo, row-major
    std::vector<int32_t> losslessFrame;  // last Tavrel frame that drew the cell, 0 = never
    std::vector<int32_t> videoFrame;     // Tavrel frame number of the last video frame covering it
    std::vector<uint8_t> videoTouched;   // 1 once any video frame covered the cell
    uint32_t columns = 0;
    uint32_t rows = 0;
    uint32_t width = 0;  // the desktop size the map was built for
    uint32_t height = 0;
    bool dirty = false;  // owners changed since they were last handed to the renderer

    size_t cells() const { return owner.size(); }

    // Rebuilds the map (every cell back to the lossless canvas, marked dirty) when the desktop
    // size differs from the one it was built for or the map is empty. A size of 0 or above
    // kMaxDesktopDimension on either side leaves the map empty.
    void Size(uint32_t desktopWidth, uint32_t desktopHeight);

    // A delivered Tavrel frame F wants to draw cell c. False when the video shown there is as new
    // as F or newer (the tile is skipped); otherwise records F and makes the canvas the owner.
    bool AcceptTile(size_t c, uint32_t frame);

    // A decoded video frame covering the cells set in covered, composed after Tavrel frame L.
    // Cells whose canvas is newer than L keep it.
    void ApplyVideo(std::span<const uint8_t> covered, uint32_t tavrelFrame);
};

}  // namespace brelin
