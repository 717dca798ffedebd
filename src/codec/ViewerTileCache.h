#pragma once

// The viewer's end of the cell cache: decoded pixels of the cells the host asked it to keep,
// under the slot numbers the host chose. Lives as long as the viewer session.

#include <cstdint>
#include <span>
#include <vector>

#include "codec/HostTileCache.h"

namespace brelin {

class ViewerTileCache {
public:
    ViewerTileCache() : entries_(kTileCacheSlots) {}

    // The stored pixels when the slot is filled with a cell of this tag and size; empty otherwise.
    std::span<const uint8_t> Find(uint16_t slot, uint16_t tag, uint32_t width, uint32_t height) const;
    // Fills the slot with a copy of width*height*4 pixel bytes; ignored for a slot outside the
    // cache or when fewer pixel bytes are given.
    void Store(uint16_t slot, uint16_t tag, uint32_t width, uint32_t height, std::span<const uint8_t> pixels);

private:
    struct Entry {
        bool filled = false;
        uint16_t tag = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        std::vector<uint8_t> pixels;
    };
    std::vector<Entry> entries_;
};

}  // namespace brelin
