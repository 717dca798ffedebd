#pragma once

// The per-cell codecs of the lossless layer: content hash, palette and median-predicted
// blocks in a Zstandard envelope, the host's codec choice, and the decoders for every codec.
// A cell is addressed by its first BGRA pixel and a row pitch in bytes; it is 1..64 pixels
// wide and high.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/CellGrid.h"
#include "codec/TavrelMessages.h"

typedef struct ZSTD_CCtx_s ZSTD_CCtx;
typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace brelin {

constexpr size_t kMaxPaletteColours = 256;
constexpr size_t kMaxPaletteBlockSize = 1 + 3 * 256 + 64 * 64;  // 4865
constexpr uint8_t kEnvelopeStored = 0x00;
constexpr uint8_t kEnvelopeZstd = 0x01;
constexpr int kEnvelopeZstdLevel = 1;

// 64-bit XXH3 of the cell's w*h*4 bytes, rows packed, seeded with (w << 16) | h so that cells
// of different sizes never share a hash. 0 for a width or height of 0 or above 64.
uint64_t CellContentHash(const uint8_t* cell, size_t pitch, uint32_t width, uint32_t height);

// Per-worker state reused from cell to cell: the Zstandard context and the coding buffers.
class CompressionContext {
public:
    CompressionContext();
    ~CompressionContext();
    CompressionContext(const CompressionContext&) = delete;
    CompressionContext& operator=(const CompressionContext&) = delete;

    ZSTD_CCtx* zstd() const { return cctx_; }

    std::vector<uint8_t> indices;    // palette index of every pixel of the cell being coded
    std::vector<uint32_t> palette;   // entries as 0x00RRGGBB, in first-seen order
    std::vector<uint8_t> envelope;   // Zstandard output
    std::vector<uint8_t> block;      // raw palette or predicted block
    std::vector<uint8_t> candidate;  // enveloped palette payload while the predicted one is tried

private:
    ZSTD_CCtx* cctx_ = nullptr;
};

// Index width in bits for a palette of n colours (2..256).
unsigned PaletteIndexBits(unsigned colours);
// Exact length of a palette block of n colours for a w*h cell.
size_t PaletteBlockSize(unsigned colours, uint32_t width, uint32_t height);

// Builds the palette block into ctx.block and returns the number of colours, or 0 when the
// cell has more than 256 (the block is then meaningless). With one colour no block is built.
unsigned PaletteCode(const uint8_t* cell, size_t pitch, uint32_t width, uint32_t height, CompressionContext& ctx);
// Builds the w*h*3 predicted block into out.
void PredictedCode(const uint8_t* cell, size_t pitch, uint32_t width, uint32_t height, std::vector<uint8_t>& out);
// Writes mode byte and data for block into out (replacing its contents): a level-1 Zstandard
// frame when that is shorter than the block, the block itself otherwise.
void Envelope(ZSTD_CCtx* cctx, const uint8_t* block, size_t length, std::vector<uint8_t>& envelopeBuffer,
              std::vector<uint8_t>& out);

// The host's codec choice for one cell (never Lz4 or CacheHit); payload is replaced.
TavrelCodec EncodeCell(const uint8_t* cell, size_t pitch, uint32_t width, uint32_t height, CompressionContext& ctx,
                       std::vector<uint8_t>& payload);

// Decoders of one codec payload into a w*h*4 tile (pitch w*4, alpha 255). Each returns false
// on any rule the payload breaks and never touches memory outside the payload, the tile and
// the scratch buffer. The tile must already hold w*h*4 bytes.
bool DecodeSolid(const uint8_t* payload, size_t length, uint32_t width, uint32_t height, uint8_t* tile);
bool DecodePalette(ZSTD_DCtx* dctx, std::vector<uint8_t>& scratch, const uint8_t* payload, size_t length,
                   uint32_t width, uint32_t height, uint8_t* tile);
bool DecodePredicted(ZSTD_DCtx* dctx, std::vector<uint8_t>& scratch, const uint8_t* payload, size_t length,
                     uint32_t width, uint32_t height, uint8_t* tile);
bool DecodeLz4(const uint8_t* payload, size_t length, uint32_t width, uint32_t height, uint8_t* tile);

}  // namespace brelin
