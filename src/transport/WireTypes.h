#pragma once

// Plain records carried by the data-channel protocol, shared by the subsystems that produce and
// consume them (capture, input, renderer). Their byte layouts, builders and parsers live beside
// the rest of the protocol in this folder.

#include <cstdint>

#include "base/Bytes.h"

namespace brelin {

// Message type bytes. Types 0 and 6 are not used.
enum class MessageType : uint8_t {
    VideoFrame = 1,
    CursorUpdatePacket = 2,
    InputEvent = 3,
    Ping = 4,
    Pong = 5,
    ResyncRequest = 7,
    Hello = 8,
    TransportFeedback = 9,
    PointerMove = 10,
    TavrelCell = 11,
    TavrelBatch = 12,
    VideoFragment = 13,
    XorParity = 14,
    KeyframeRequest = 15,
    RsParity = 16,
};

constexpr uint32_t kProtocolVersion = 3;
constexpr size_t kMessageHeaderSize = 5;  // u8 type + u32 payload length

// A screen-to-screen move in host desktop pixels (12 bytes on the wire: six u16).
struct MoveRect {
    uint16_t srcX = 0;
    uint16_t srcY = 0;
    uint16_t dstX = 0;
    uint16_t dstY = 0;
    uint16_t width = 0;
    uint16_t height = 0;
};
constexpr size_t kMoveRectSize = 12;

// The 12-byte record, shared by every message that carries moves.
inline void WriteMoveRect(ByteWriter& out, const MoveRect& m) {
    out.u16(m.srcX).u16(m.srcY).u16(m.dstX).u16(m.dstY).u16(m.width).u16(m.height);
}
// Reads one record; a short read leaves the reader failed.
inline MoveRect ReadMoveRect(ByteReader& in) {
    MoveRect m;
    m.srcX = in.u16();
    m.srcY = in.u16();
    m.dstX = in.u16();
    m.dstY = in.u16();
    m.width = in.u16();
    m.height = in.u16();
    return m;
}

// The 34 fixed bytes of a pointer update; the BGRA shape pixels travel beside it.
struct CursorUpdatePacket {
    uint8_t visible = 0;       // 1 shown, 0 hidden
    int32_t x = 0;             // left edge of the shape in host desktop pixels
    int32_t y = 0;             // top edge of the shape
    uint32_t shapeSerial = 0;  // 0 before the first shape
    uint32_t width = 0;        // at most 256
    uint32_t height = 0;       // at most 256
    uint32_t pitch = 0;        // width * 4
    uint8_t type = 0;          // 1 monochrome, 2 colour, 4 masked colour
    int32_t hotX = 0;
    int32_t hotY = 0;
};
constexpr size_t kCursorUpdatePacketSize = 34;
constexpr uint32_t kMaxCursorDimension = 256;

// One keyboard or mouse event from the viewer (20 bytes on the wire).
enum class InputKind : uint8_t { MouseMove = 1, ButtonDown = 2, ButtonUp = 3, Wheel = 4, KeyDown = 5, KeyUp = 6 };
enum class MouseButton : uint8_t { Left = 1, Right = 2, Middle = 3 };

struct InputEvent {
    uint8_t kind = 0;    // InputKind
    uint8_t button = 0;  // MouseButton, for button kinds
    int32_t x = 0;       // host desktop pixels, mouse kinds
    int32_t y = 0;
    int16_t wheelDelta = 0;   // multiples of 120 per notch
    uint16_t virtualKey = 0;  // Windows virtual-key code
    uint16_t scanCode = 0;    // set-1 scan code; 0 means inject by virtual-key code
    uint8_t keyFlags = 0;     // bit 0: extended key
};
constexpr size_t kInputEventSize = 20;
constexpr uint8_t kKeyFlagExtended = 0x01;

}  // namespace brelin
