#pragma once

// The bodies of the two Tavrel messages on the "video" channel and their 5-byte framing:
// TavrelBatch (type 12), the header of one host frame, and TavrelCell (type 11), one cell.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "transport/WireTypes.h"

namespace brelin {

// Codec byte of a cell payload. Values 5..255 are invalid.
enum class TavrelCodec : uint8_t { Solid = 0, Palette = 1, Predicted = 2, Lz4 = 3, CacheHit = 4 };
constexpr uint8_t kTavrelCodecCount = 5;

constexpr uint8_t kTavrelFlagReserved = 0x02;   // an 8-byte field the host never sets follows
constexpr uint8_t kTavrelFlagCacheSlot = 0x04;  // a u16 slot the viewer is to fill follows

constexpr size_t kTavrelBatchFixedSize = 24;  // body without its move records
constexpr size_t kTavrelMoveRecordSize = kMoveRectSize;
constexpr size_t kTavrelMaxMoves = 256;
constexpr size_t kTavrelCellHeaderSize = 12;      // body without the optional fields and payload
constexpr size_t kTavrelCellWireOverhead = 19;    // framing + header + slot, as the send budget counts it
constexpr size_t kTavrelCacheHitPayloadSize = 4;  // slot u16, tag u16
constexpr size_t kTavrelMinReservePayload = 32;   // smaller cells are not worth a cache slot

struct TavrelBatchHeader {
    uint32_t sequence = 0;
    uint32_t frameNumber = 0;
    uint32_t previousFrame = 0;  // frame number of the batch sent before this one, 0 before the first
    uint16_t cellCount = 0;      // TavrelCell messages that follow for this frame
    uint64_t captureTimeUs = 0;  // host steady clock
    std::vector<MoveRect> moves;
};

// One encoded cell on its way to a TavrelCell message.
struct EncodedCell {
    uint32_t sequence = 0;  // set by the sender; 0 from the encoder
    uint32_t frameNumber = 0;
    uint16_t cellIndex = 0;  // low 16 bits of the cell index, as sent
    uint8_t codec = 0;
    uint8_t flags = 0;  // kTavrelFlagCacheSlot when a slot was reserved for it
    uint64_t reserved = 0;
    uint16_t cacheSlot = 0;
    std::vector<uint8_t> payload;
    uint32_t fullCellIndex = 0;
    uint64_t contentHash = 0;  // 0 when no cache was used
};

// A parsed TavrelCell; the payload points into the message it was parsed from.
struct TavrelCellView {
    uint32_t sequence = 0;
    uint32_t frameNumber = 0;
    uint16_t cellIndex = 0;
    uint8_t codec = 0;
    uint8_t flags = 0;
    uint64_t reserved = 0;
    uint16_t cacheSlot = 0;  // meaningful only with kTavrelFlagCacheSlot
    std::span<const uint8_t> payload;
};

// Appends the whole message (framing included) to out. A batch with more than 256 moves cannot
// be sent: nothing is appended and false is returned.
bool BuildTavrelBatch(const TavrelBatchHeader& header, std::vector<uint8_t>& out);
// Appends the whole TavrelCell message. The optional fields are written as its flags announce.
void BuildTavrelCell(const EncodedCell& cell, std::vector<uint8_t>& out);

// Parsers take the body (everything after the 5-byte framing) and never read past it.
std::optional<TavrelBatchHeader> ParseTavrelBatch(std::span<const uint8_t> body);
std::optional<TavrelCellView> ParseTavrelCell(std::span<const uint8_t> body);

// Wire size of a batch message with n moves (framing included).
constexpr size_t TavrelBatchWireSize(size_t moves) {
    return kMessageHeaderSize + kTavrelBatchFixedSize + kTavrelMoveRecordSize * moves;
}

}  // namespace brelin
