#include "codec/ViewerTileCache.h"

namespace brelin {

std::span<const uint8_t> ViewerTileCache::Find(uint16_t slot, uint16_t tag, uint32_t width, uint32_t height) const {
    if (slot >= entries_.size()) return {};
    const Entry& e = entries_[slot];
    if (!e.filled || e.tag != tag || e.width != width || e.height != height) return {};
    return e.pixels;
}

void ViewerTileCache::Store(uint16_t slot, uint16_t tag, uint32_t width, uint32_t height,
                            std::span<const uint8_t> pixels) {
    if (slot >= entries_.size()) return;
    size_t size = size_t{width} * height * 4;
    if (size == 0 || pixels.size() < size) return;
    Entry& e = entries_[slot];
    e.filled = true;
    e.tag = tag;
    e.width = width;
    e.height = height;
    e.pixels.assign(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(size));
}

}  // namespace brelin
