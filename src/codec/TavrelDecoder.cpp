#include "codec/TavrelDecoder.h"

#include <zstd.h>

#include <cstring>
#include <new>
#include <sstream>

#include "base/Bytes.h"
#include "base/Clock.h"
#include "base/Log.h"

namespace brelin {

TavrelDecoder::TavrelDecoder() {
    dctx_ = ZSTD_createDCtx();
    if (!dctx_) throw std::bad_alloc();
}

TavrelDecoder::~TavrelDecoder() {
    ZSTD_freeDCtx(dctx_);
}

bool TavrelDecoder::DecodeTile(uint16_t cellIndex, uint8_t codec, const uint8_t* payload, size_t length, uint32_t,
                               uint32_t, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
    bool sizeOk = width >= 1 && width <= kCellSize && height >= 1 && height <= kCellSize;
    bool ok = false;
    if (sizeOk && payload) {
        out.resize(size_t{width} * height * 4);
        switch (static_cast<TavrelCodec>(codec)) {
            case TavrelCodec::Solid:
                ok = DecodeSolid(payload, length, width, height, out.data());
                break;
            case TavrelCodec::Palette:
                ok = DecodePalette(dctx_, scratch_, payload, length, width, height, out.data());
                break;
            case TavrelCodec::Predicted:
                ok = DecodePredicted(dctx_, scratch_, payload, length, width, height, out.data());
                break;
            case TavrelCodec::Lz4:
                ok = DecodeLz4(payload, length, width, height, out.data());
                break;
            default:
                ok = false;
                break;  // CacheHit is resolved by the caller; 5..255 are invalid
        }
    }
    if (!ok && decodeFailedLog_.Admit(Warn, "TavrelDecoder", SteadyMicros())) {
        std::ostringstream ss;
        ss << "Tile decode failed: cell " << cellIndex << " codec " << unsigned{codec} << ", " << length << " bytes, "
           << width << "x" << height;
        Log(Warn, "TavrelDecoder", ss.str());
    }
    return ok;
}

bool TavrelDecoder::DecodeCell(const TavrelCellView& cell, const CellRect& rect, ViewerTileCache& cache,
                               std::vector<uint8_t>& out) {
    if (cell.codec == static_cast<uint8_t>(TavrelCodec::CacheHit)) {
        std::span<const uint8_t> found;
        if (cell.payload.size() == kTavrelCacheHitPayloadSize) {
            uint16_t slot = LoadU16(cell.payload.data());
            uint16_t tag = LoadU16(cell.payload.data() + 2);
            found = cache.Find(slot, tag, rect.width, rect.height);
        }
        if (found.empty()) {
            if (unresolvableLog_.Admit(Warn, "ViewerSession", SteadyMicros())) {
                std::ostringstream ss;
                ss << "Unresolvable cache hit for cell " << cell.cellIndex << "; the host will re-send it.";
                Log(Warn, "ViewerSession", ss.str());
            }
            return false;
        }
        out.assign(found.begin(), found.end());
        return true;
    }
    if (!DecodeTile(cell.cellIndex, cell.codec, cell.payload.data(), cell.payload.size(), rect.x, rect.y, rect.width,
                    rect.height, out))
        return false;
    if (cell.flags & kTavrelFlagCacheSlot)
        cache.Store(cell.cacheSlot, static_cast<uint16_t>(cell.sequence), rect.width, rect.height, out);
    return true;
}

}  // namespace brelin
