// The viewer's parsers of the two Tavrel messages and the decode of a parsed cell, with a cache
// that persists across inputs so that hits can find filled slots. Byte 0 selects the message
// type (odd: TavrelCell, even: TavrelBatch); the rest is the body. A parsed message must build
// back into exactly the bytes it came from.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzQuiet.h"
#include "codec/CellGrid.h"
#include "codec/TavrelDecoder.h"
#include "codec/TavrelMessages.h"
#include "codec/ViewerTileCache.h"

using namespace brelin;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    brelin::fuzz::SilenceLog();  // every rejected payload logs a warning
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TavrelDecoder decoder;
    static ViewerTileCache cache;
    static const CellGrid grid(1366, 768);
    static std::vector<uint8_t> tile, rebuilt;
    if (size < 1) return 0;
    std::span<const uint8_t> body(data + 1, size - 1);
    rebuilt.clear();
    if (data[0] & 1) {
        auto cell = ParseTavrelCell(body);
        if (!cell) return 0;
        EncodedCell c;
        c.sequence = cell->sequence;
        c.frameNumber = cell->frameNumber;
        c.cellIndex = cell->cellIndex;
        c.codec = cell->codec;
        c.flags = cell->flags;
        c.reserved = cell->reserved;
        c.cacheSlot = cell->cacheSlot;
        c.payload.assign(cell->payload.begin(), cell->payload.end());
        BuildTavrelCell(c, rebuilt);
        if (rebuilt.size() != size - 1 + kMessageHeaderSize ||
            std::memcmp(rebuilt.data() + 5, body.data(), body.size()))
            std::abort();
        auto rect = grid.Rect(cell->cellIndex);
        if (!rect) return 0;
        if (decoder.DecodeCell(*cell, *rect, cache, tile) && tile.size() != size_t{rect->width} * rect->height * 4)
            std::abort();
    } else {
        auto batch = ParseTavrelBatch(body);
        if (!batch) return 0;
        if (batch->moves.size() > kTavrelMaxMoves || !BuildTavrelBatch(*batch, rebuilt)) std::abort();
        if (rebuilt.size() != size - 1 + kMessageHeaderSize ||
            std::memcmp(rebuilt.data() + 5, body.data(), body.size()))
            std::abort();
    }
    return 0;
}
