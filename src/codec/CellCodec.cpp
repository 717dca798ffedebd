#include "codec/CellCodec.h"

#include <lz4.h>
#include <xxhash.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "base/Bytes.h"

namespace brelin {
namespace {

constexpr uint32_t kColourMask = 0x00FFFFFF;
constexpr size_t kPaletteTableSize = 1024;  // open addressing; never more than 256 entries in use

bool ValidCellSize(uint32_t width, uint32_t height) {
    return width >= 1 && width <= kCellSize && height >= 1 && height <= kCellSize;
}

// Opens the envelope: yields the raw block, decompressed into scratch when needed. The block
// must fit in capacity bytes.
bool OpenEnvelope(ZSTD_DCtx* dctx, std::vector<uint8_t>& scratch, const uint8_t* payload, size_t length,
                  size_t capacity, const uint8_t*& block, size_t& blockLength) {
    if (length < 1) return false;
    const uint8_t* data = payload + 1;
    size_t dataLength = length - 1;
    if (payload[0] == kEnvelopeStored) {
        if (dataLength > capacity) return false;
        block = data;
        blockLength = dataLength;
        return true;
    }
    if (payload[0] != kEnvelopeZstd || !dctx) return false;
    if (scratch.size() < capacity) scratch.resize(capacity);
    size_t r = ZSTD_decompressDCtx(dctx, scratch.data(), capacity, data, dataLength);
    if (ZSTD_isError(r)) return false;
    block = scratch.data();
    blockLength = r;
    return true;
}

template <unsigned Bits>
uint32_t UnpackIndices(const uint8_t* packed, size_t count, const uint32_t* palette, uint8_t* tile) {
    constexpr unsigned perByte = 8 / Bits;
    constexpr uint32_t mask = (1u << Bits) - 1;
    uint32_t highest = 0;
    uint8_t* out = tile;
    size_t whole = count / perByte;
    for (size_t i = 0; i < whole; ++i) {
        uint32_t byte = packed[i];
        for (unsigned j = 0; j < perByte; ++j) {
            uint32_t index = (byte >> (j * Bits)) & mask;
            highest = std::max(highest, index);
            std::memcpy(out, &palette[index], 4);
            out += 4;
        }
    }
    size_t left = count - whole * perByte;
    if (left) {
        uint32_t byte = packed[whole];
        for (unsigned j = 0; j < left; ++j) {
            uint32_t index = (byte >> (j * Bits)) & mask;
            highest = std::max(highest, index);
            std::memcpy(out, &palette[index], 4);
            out += 4;
        }
    }
    return highest;
}

}  // namespace

uint64_t CellContentHash(const uint8_t* cell, size_t pitch, uint32_t width, uint32_t height) {
    if (!ValidCellSize(width, height) || !cell) return 0;
    alignas(64) uint8_t packed[kCellSize * kCellSize * 4];
    size_t rowBytes = size_t{width} * 4;
    for (uint32_t y = 0; y < height; ++y) std::memcpy(packed + y * rowBytes, cell + y * pitch, rowBytes);
    uint64_t seed = (uint64_t{width} << 16) | height;
    return XXH3_64bits_withSeed(packed, rowBytes * height, seed);
}

CompressionContext::CompressionContext() {
    cctx_ = ZSTD_createCCtx();
    if (!cctx_) throw std::bad_alloc();
    indices.reserve(kCellSize * kCellSize);
    palette.reserve(kMaxPaletteColours);
    block.reserve(kCellSize * kCellSize * 3);
    envelope.reserve(ZSTD_compressBound(kCellSize * kCellSize * 3));
    candidate.reserve(kMaxPaletteBlockSize + 1);
}

CompressionContext::~CompressionContext() {
    ZSTD_freeCCtx(cctx_);
}

unsigned PaletteIndexBits(unsigned colours) {
    if (colours <= 2) return 1;
    if (colours <= 4) return 2;
    if (colours <= 16) return 4;
    return 8;
}

size_t PaletteBlockSize(unsigned colours, uint32_t width, uint32_t height) {
    size_t bits = size_t{width} * height * PaletteIndexBits(colours);
    return 1 + 3 * size_t{colours} + (bits + 7) / 8;
}

// Whether every pixel has the colour of the first one (alpha ignored). A third of the cells of
// a typical desktop are one colour; this comparison runs at memory speed where the palette scan
// costs a table probe per pixel.
static bool IsSolid(const uint8_t* cell, size_t pitch, uint32_t width, uint32_t height) {
    const uint32_t first = LoadU32(cell) & kColourMask;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = cell + y * pitch;
        uint32_t differs = 0;
        for (uint32_t x = 0; x < width; ++x) differs |= (LoadU32(row + 4 * x) & kColourMask) ^ first;
        if (differs) return false;
    }
    return true;
}

unsigned PaletteCode(const uint8_t* cell, size_t pitch, uint32_t width, uint32_t height, CompressionContext& ctx) {
    if (IsSolid(cell, pitch, width, height)) {
        ctx.palette.assign(1, LoadU32(cell) & kColourMask);
        return 1;
    }
    uint32_t keys[kPaletteTableSize];  // colour + 1; 0 marks an empty entry
    uint8_t values[kPaletteTableSize];
    std::memset(keys, 0, sizeof keys);
    ctx.palette.clear();
    ctx.indices.resize(size_t{width} * height);
    uint8_t* index = ctx.indices.data();
    unsigned colours = 0;
    // Screen content mostly hits on the first probe; a shortcut for runs of one colour costs
    // more in mispredicted branches on text than it saves on flat areas.
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = cell + y * pitch;
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t colour = LoadU32(row + 4 * x) & kColourMask;
            uint32_t slot = (colour * 2654435761u) >> 22;  // top 10 bits of a multiplicative hash
            for (;;) {
                uint32_t key = keys[slot];
                if (key == colour + 1) [[likely]] {
                    *index++ = values[slot];
                    break;
                }
                if (key == 0) {
                    if (colours == kMaxPaletteColours) return 0;
                    keys[slot] = colour + 1;
                    values[slot] = static_cast<uint8_t>(colours);
                    ctx.palette.push_back(colour);
                    *index++ = static_cast<uint8_t>(colours++);
                    break;
                }
                slot = (slot + 1) & (kPaletteTableSize - 1);
            }
        }
    }
    if (colours < 2) return colours;

    unsigned bits = PaletteIndexBits(colours);
    ctx.block.resize(PaletteBlockSize(colours, width, height));
    uint8_t* out = ctx.block.data();
    *out++ = static_cast<uint8_t>(colours - 1);
    for (uint32_t c : ctx.palette) {
        *out++ = static_cast<uint8_t>(c);
        *out++ = static_cast<uint8_t>(c >> 8);
        *out++ = static_cast<uint8_t>(c >> 16);
    }
    const uint8_t* in = ctx.indices.data();
    size_t count = ctx.indices.size();
    if (bits == 8) {
        std::memcpy(out, in, count);
    } else {
        unsigned perByte = 8 / bits;
        for (size_t i = 0; i < count; i += perByte) {
            unsigned v = 0;
            size_t end = std::min(count, i + perByte);
            for (size_t j = i; j < end; ++j) v |= unsigned{in[j]} << ((j - i) * bits);
            *out++ = static_cast<uint8_t>(v);
        }
    }
    return colours;
}

void PredictedCode(const uint8_t* cell, size_t pitch, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
    out.resize(size_t{width} * height * 3);
    uint8_t* dst = out.data();
    const size_t rowBytes = size_t{width} * 4;
    alignas(64) uint8_t residual[kCellSize * 4];
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* cur = cell + y * pitch;
        // The residuals are computed over all four bytes of each pixel so the loop runs over
        // contiguous bytes; the alpha residuals are then left out.
        if (y == 0) {
            for (size_t i = 0; i < 4; ++i) residual[i] = cur[i];
            for (size_t i = 4; i < rowBytes; ++i) residual[i] = static_cast<uint8_t>(cur[i] - cur[i - 4]);
        } else {
            const uint8_t* up = cur - pitch;
            for (size_t i = 0; i < 4; ++i) residual[i] = static_cast<uint8_t>(cur[i] - up[i]);
            for (size_t i = 4; i < rowBytes; ++i) {
                uint8_t a = cur[i - 4], b = up[i], c = up[i - 4];
                uint8_t lo = a < b ? a : b;
                uint8_t hi = a < b ? b : a;
                uint8_t mid = static_cast<uint8_t>(a + b - c);
                uint8_t p = c >= hi ? lo : (c <= lo ? hi : mid);
                residual[i] = static_cast<uint8_t>(cur[i] - p);
            }
        }
        for (uint32_t x = 0; x < width; ++x) {
            dst[0] = residual[4 * x];
            dst[1] = residual[4 * x + 1];
            dst[2] = residual[4 * x + 2];
            dst += 3;
        }
    }
}

void Envelope(ZSTD_CCtx* cctx, const uint8_t* block, size_t length, std::vector<uint8_t>& envelopeBuffer,
              std::vector<uint8_t>& out) {
    size_t bound = ZSTD_compressBound(length);
    if (envelopeBuffer.size() < bound) envelopeBuffer.resize(bound);
    size_t packed = cctx ? ZSTD_compressCCtx(cctx, envelopeBuffer.data(), bound, block, length, kEnvelopeZstdLevel)
                         : static_cast<size_t>(-1);
    if (!cctx || ZSTD_isError(packed) || packed >= length) {
        out.resize(1 + length);
        out[0] = kEnvelopeStored;
        if (length) std::memcpy(out.data() + 1, block, length);
        return;
    }
    out.resize(1 + packed);
    out[0] = kEnvelopeZstd;
    std::memcpy(out.data() + 1, envelopeBuffer.data(), packed);
}

TavrelCodec EncodeCell(const uint8_t* cell, size_t pitch, uint32_t width, uint32_t height, CompressionContext& ctx,
                       std::vector<uint8_t>& payload) {
    unsigned colours = PaletteCode(cell, pitch, width, height, ctx);
    if (colours == 1) {
        uint32_t c = ctx.palette[0];
        payload.assign({static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c >> 16)});
        return TavrelCodec::Solid;
    }
    if (colours >= 2 && colours <= 16) {
        Envelope(ctx.zstd(), ctx.block.data(), ctx.block.size(), ctx.envelope, payload);
        return TavrelCodec::Palette;
    }
    bool havePalette = colours != 0;
    if (havePalette) Envelope(ctx.zstd(), ctx.block.data(), ctx.block.size(), ctx.envelope, ctx.candidate);
    PredictedCode(cell, pitch, width, height, ctx.block);
    Envelope(ctx.zstd(), ctx.block.data(), ctx.block.size(), ctx.envelope, payload);
    if (!havePalette || payload.size() < ctx.candidate.size()) return TavrelCodec::Predicted;
    payload.assign(ctx.candidate.begin(), ctx.candidate.end());
    return TavrelCodec::Palette;
}

bool DecodeSolid(const uint8_t* payload, size_t length, uint32_t width, uint32_t height, uint8_t* tile) {
    if (!payload || !tile || !ValidCellSize(width, height) || length != 3) return false;
    uint32_t pixel = 0xFF000000u | (uint32_t{payload[2]} << 16) | (uint32_t{payload[1]} << 8) | payload[0];
    uint8_t bytes[4];
    StoreU32(bytes, pixel);
    size_t count = size_t{width} * height;
    for (size_t i = 0; i < count; ++i) std::memcpy(tile + 4 * i, bytes, 4);
    return true;
}

bool DecodePalette(ZSTD_DCtx* dctx, std::vector<uint8_t>& scratch, const uint8_t* payload, size_t length,
                   uint32_t width, uint32_t height, uint8_t* tile) {
    if (!payload || !tile || !ValidCellSize(width, height)) return false;
    const uint8_t* block = nullptr;
    size_t blockLength = 0;
    if (!OpenEnvelope(dctx, scratch, payload, length, kMaxPaletteBlockSize, block, blockLength)) return false;
    if (blockLength == 0 || block[0] == 0) return false;
    unsigned colours = unsigned{block[0]} + 1;
    if (blockLength != PaletteBlockSize(colours, width, height)) return false;

    // Every entry of the table is defined so an out-of-range index reads harmlessly; the
    // highest index seen decides afterwards.
    uint32_t palette[kMaxPaletteColours] = {};
    const uint8_t* entry = block + 1;
    for (unsigned i = 0; i < colours; ++i, entry += 3)
        palette[i] = 0xFF000000u | (uint32_t{entry[2]} << 16) | (uint32_t{entry[1]} << 8) | entry[0];
    const uint8_t* packed = block + 1 + 3 * colours;
    size_t count = size_t{width} * height;
    uint32_t highest = 0;
    switch (PaletteIndexBits(colours)) {
        case 1:
            highest = UnpackIndices<1>(packed, count, palette, tile);
            break;
        case 2:
            highest = UnpackIndices<2>(packed, count, palette, tile);
            break;
        case 4:
            highest = UnpackIndices<4>(packed, count, palette, tile);
            break;
        default:
            highest = UnpackIndices<8>(packed, count, palette, tile);
            break;
    }
    return highest < colours;
}

bool DecodePredicted(ZSTD_DCtx* dctx, std::vector<uint8_t>& scratch, const uint8_t* payload, size_t length,
                     uint32_t width, uint32_t height, uint8_t* tile) {
    if (!payload || !tile || !ValidCellSize(width, height)) return false;
    const size_t need = size_t{width} * height * 3;
    const uint8_t* block = nullptr;
    size_t blockLength = 0;
    if (!OpenEnvelope(dctx, scratch, payload, length, need, block, blockLength)) return false;
    if (blockLength != need) return false;

    // The median edge predictor median(a, b, a + b - c) equals b clamped to [a + min(0, d),
    // a + max(0, d)] with d = b - c. d depends only on the row above, so it is computed for the
    // whole row first, and the serial dependency on the left neighbour shrinks to an add, a
    // clamp and an add per channel.
    const size_t pitch = size_t{width} * 4;
    const uint8_t* r = block;
    int16_t lo[kCellSize * 4];
    int16_t hi[kCellSize * 4];
    for (uint32_t y = 0; y < height; ++y, r += size_t{width} * 3) {
        uint8_t* row = tile + y * pitch;
        if (y == 0) {
            unsigned c0 = r[0], c1 = r[1], c2 = r[2];
            row[0] = static_cast<uint8_t>(c0);
            row[1] = static_cast<uint8_t>(c1);
            row[2] = static_cast<uint8_t>(c2);
            row[3] = 0xFF;
            for (uint32_t x = 1; x < width; ++x) {
                const uint8_t* q = r + 3 * x;
                c0 = (c0 + q[0]) & 0xFF;
                c1 = (c1 + q[1]) & 0xFF;
                c2 = (c2 + q[2]) & 0xFF;
                uint8_t* p = row + 4 * x;
                p[0] = static_cast<uint8_t>(c0);
                p[1] = static_cast<uint8_t>(c1);
                p[2] = static_cast<uint8_t>(c2);
                p[3] = 0xFF;
            }
            continue;
        }
        const uint8_t* up = row - pitch;
        for (size_t i = 4; i < size_t{width} * 4; ++i) {
            int d = int{up[i]} - int{up[i - 4]};
            lo[i] = static_cast<int16_t>(std::min(d, 0));
            hi[i] = static_cast<int16_t>(std::max(d, 0));
        }
        int c0 = (up[0] + r[0]) & 0xFF, c1 = (up[1] + r[1]) & 0xFF, c2 = (up[2] + r[2]) & 0xFF;
        row[0] = static_cast<uint8_t>(c0);
        row[1] = static_cast<uint8_t>(c1);
        row[2] = static_cast<uint8_t>(c2);
        row[3] = 0xFF;
        for (uint32_t x = 1; x < width; ++x) {
            const size_t i = 4 * x;
            const uint8_t* q = r + 3 * x;
            c0 = (std::min<int>(std::max<int>(up[i], c0 + lo[i]), c0 + hi[i]) + q[0]) & 0xFF;
            c1 = (std::min<int>(std::max<int>(up[i + 1], c1 + lo[i + 1]), c1 + hi[i + 1]) + q[1]) & 0xFF;
            c2 = (std::min<int>(std::max<int>(up[i + 2], c2 + lo[i + 2]), c2 + hi[i + 2]) + q[2]) & 0xFF;
            row[i] = static_cast<uint8_t>(c0);
            row[i + 1] = static_cast<uint8_t>(c1);
            row[i + 2] = static_cast<uint8_t>(c2);
            row[i + 3] = 0xFF;
        }
    }
    return true;
}

bool DecodeLz4(const uint8_t* payload, size_t length, uint32_t width, uint32_t height, uint8_t* tile) {
    if (!payload || !tile || !ValidCellSize(width, height) || length > static_cast<size_t>(INT_MAX)) return false;
    int need = static_cast<int>(width * height * 4);
    int got = LZ4_decompress_safe(reinterpret_cast<const char*>(payload), reinterpret_cast<char*>(tile),
                                  static_cast<int>(length), need);
    if (got != need) return false;
    for (int i = 3; i < need; i += 4) tile[i] = 0xFF;
    return true;
}

}  // namespace brelin
