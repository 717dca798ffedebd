#include "codec/TavrelMessages.h"

#include "base/Bytes.h"

namespace brelin {
namespace {

void BeginMessage(ByteWriter& w, MessageType type) {
    w.u8(static_cast<uint8_t>(type));
    w.u32(0);  // payload length, patched once the body is written
}

void EndMessage(ByteWriter& w, size_t start) {
    w.patchU32(start + 1, static_cast<uint32_t>(w.size() - start - kMessageHeaderSize));
}

}  // namespace

bool BuildTavrelBatch(const TavrelBatchHeader& h, std::vector<uint8_t>& out) {
    if (h.moves.size() > kTavrelMaxMoves) return false;
    ByteWriter w(out);
    size_t start = out.size();
    BeginMessage(w, MessageType::TavrelBatch);
    w.u32(h.sequence).u32(h.frameNumber).u32(h.previousFrame).u16(h.cellCount).u64(h.captureTimeUs);
    w.u16(static_cast<uint16_t>(h.moves.size()));
    for (const MoveRect& m : h.moves) WriteMoveRect(w, m);
    EndMessage(w, start);
    return true;
}

void BuildTavrelCell(const EncodedCell& c, std::vector<uint8_t>& out) {
    ByteWriter w(out);
    size_t start = out.size();
    BeginMessage(w, MessageType::TavrelCell);
    w.u32(c.sequence).u32(c.frameNumber).u16(c.cellIndex).u8(c.codec).u8(c.flags);
    if (c.flags & kTavrelFlagReserved) w.u64(c.reserved);
    if (c.flags & kTavrelFlagCacheSlot) w.u16(c.cacheSlot);
    w.bytes(c.payload);
    EndMessage(w, start);
}

std::optional<TavrelBatchHeader> ParseTavrelBatch(std::span<const uint8_t> body) {
    ByteReader r(body);
    TavrelBatchHeader h;
    h.sequence = r.u32();
    h.frameNumber = r.u32();
    h.previousFrame = r.u32();
    h.cellCount = r.u16();
    h.captureTimeUs = r.u64();
    uint16_t count = r.u16();
    if (!r.ok() || count > kTavrelMaxMoves) return std::nullopt;
    if (body.size() != kTavrelBatchFixedSize + kTavrelMoveRecordSize * count) return std::nullopt;
    h.moves.resize(count);
    for (MoveRect& m : h.moves) m = ReadMoveRect(r);
    if (!r.ok()) return std::nullopt;
    return h;
}

std::optional<TavrelCellView> ParseTavrelCell(std::span<const uint8_t> body) {
    ByteReader r(body);
    TavrelCellView c;
    c.sequence = r.u32();
    c.frameNumber = r.u32();
    c.cellIndex = r.u16();
    c.codec = r.u8();
    c.flags = r.u8();
    if (c.flags & kTavrelFlagReserved) c.reserved = r.u64();
    if (c.flags & kTavrelFlagCacheSlot) c.cacheSlot = r.u16();
    if (!r.ok()) return std::nullopt;
    c.payload = r.rest();
    return c;
}

}  // namespace brelin
