#pragma once

// Viewer side of the cell codec: turns a TavrelCell payload into a w*h BGRA tile, resolving
// cache hits from and filling the viewer's cell cache. One decompression context and one
// scratch buffer, reused for every cell; used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/LogLimiter.h"
#include "codec/CellCodec.h"
#include "codec/CellGrid.h"
#include "codec/TavrelMessages.h"
#include "codec/ViewerTileCache.h"

namespace brelin {

class TavrelDecoder {
public:
    TavrelDecoder();
    ~TavrelDecoder();
    TavrelDecoder(const TavrelDecoder&) = delete;
    TavrelDecoder& operator=(const TavrelDecoder&) = delete;

    // Decodes codecs 0..3 into out (resized to w*h*4, pitch w*4, alpha 255). On failure logs
    // one warning naming the cell (at a bounded rate) and returns false; out's contents are then
    // unspecified.
    bool DecodeTile(uint16_t cellIndex, uint8_t codec, const uint8_t* payload, size_t length, uint32_t x, uint32_t y,
                    uint32_t width, uint32_t height, std::vector<uint8_t>& out);

    // One received cell: a cache hit is copied from the cache (or fails with the unresolvable-
    // hit warning); any other codec is decoded and, when the message asks for it, stored in the
    // cache under its slot with the low 16 bits of its sequence number as tag.
    bool DecodeCell(const TavrelCellView& cell, const CellRect& rect, ViewerTileCache& cache,
                    std::vector<uint8_t>& out);

    size_t scratchSize() const { return scratch_.size(); }

private:
    ZSTD_DCtx* dctx_ = nullptr;
    std::vector<uint8_t> scratch_;
    // Both warnings follow from what the host sent: a peer can make one per message.
    LogLimiter decodeFailedLog_{"Tile decode failed"};
    LogLimiter unresolvableLog_{"Unresolvable cache hit"};
};

}  // namespace brelin
