#pragma once

// Framing and the fixed-layout messages exchanged on the "video", "input" and "pointer" data
// channels. Builders return the complete message (5-byte header and payload); parsers take the
// payload (everything after the header) and never read past it. Every integer is little-endian,
// fields are packed without padding.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/Bytes.h"
#include "transport/WireTypes.h"

namespace brelin {

// Capability bits of Hello.
constexpr uint32_t kCapBase = 0x07;         // always set by both sides, never tested
constexpr uint32_t kCapVideoLayer = 0x08;   // the viewer decodes and composites the H.264 layer
constexpr uint32_t kCapXorParity = 0x10;    // the viewer rebuilds from XorParity
constexpr uint32_t kCapRsParity = 0x20;     // the viewer rebuilds from RsParity
constexpr uint32_t kCapLtrRecovery = 0x40;  // the viewer handles long-term-reference recovery frames
constexpr uint32_t kHostCapabilities = kCapBase;
constexpr uint32_t kViewerCapabilitiesWithVideo = 0x7F;
constexpr uint32_t kViewerCapabilitiesWithoutVideo = kCapBase;

// Fixed payload sizes.
constexpr size_t kPingPayloadSize = 16;
constexpr size_t kPongPayloadSize = 16;
constexpr size_t kHelloPayloadSize = 16;
constexpr size_t kPointerMovePayloadSize = 12;
constexpr size_t kKeyframeRequestPayloadSize = 4;
constexpr size_t kVideoFrameHeaderSize = 29;  // VideoFrame payload before the access unit

// ---- Framing ----------------------------------------------------------------------------------

// One received data-channel message split into its type byte and payload. The length field of
// the header is not trusted: the payload is everything after byte 5.
struct MessageView {
    uint8_t type = 0;
    std::span<const uint8_t> payload;
    size_t size = 0;  // whole message, header included
};

// Nothing for a message shorter than the 5-byte header.
std::optional<MessageView> SplitMessage(std::span<const uint8_t> message);

// Appends the header for a payload of the given length.
void AppendMessageHeader(std::vector<uint8_t>& out, MessageType type, uint32_t payloadLength);

// A complete message with an arbitrary payload.
std::vector<uint8_t> BuildMessage(MessageType type, std::span<const uint8_t> payload);

// ---- Records ----------------------------------------------------------------------------------

struct PingMessage {
    uint64_t sentUs = 0;         // viewer steady clock when sent
    uint64_t smoothedRttUs = 0;  // 0 before the first measurement
    bool hasRtt = false;         // false when a short Ping carried only the first field
};

struct PongMessage {
    uint64_t echoedUs = 0;  // the Ping's first field, unchanged
    uint64_t hostUs = 0;    // host steady clock when the Pong was built
};

struct HelloMessage {
    uint32_t version = kProtocolVersion;
    uint32_t capabilities = 0;
    uint32_t screenWidth = 0;
    uint32_t screenHeight = 0;
};

struct PointerMoveMessage {
    uint32_t sequence = 0;
    int32_t x = 0;
    int32_t y = 0;
};

struct CursorUpdateView {
    CursorUpdatePacket packet;
    std::span<const uint8_t> shape;  // possibly empty
};

struct VideoFrameView {
    uint32_t frameNumber = 0;
    uint32_t width = 0;   // 0: unchanged
    uint32_t height = 0;  // 0: unchanged
    uint64_t timestamp = 0;
    std::span<const uint8_t> accessUnit;
};

// ---- Builders ---------------------------------------------------------------------------------

std::vector<uint8_t> BuildCursorUpdate(const CursorUpdatePacket& packet, std::span<const uint8_t> shape = {});
std::vector<uint8_t> BuildInputEvent(const InputEvent& event);
std::vector<uint8_t> BuildPing(uint64_t sentUs, uint64_t smoothedRttUs);
std::vector<uint8_t> BuildPong(uint64_t echoedUs, uint64_t hostUs);
std::vector<uint8_t> BuildResyncRequest();
std::vector<uint8_t> BuildHello(const HelloMessage& hello);
std::vector<uint8_t> BuildPointerMove(uint32_t sequence, int32_t x, int32_t y);
std::vector<uint8_t> BuildKeyframeRequest(uint32_t lastGoodFrame);
// No host of this system sends VideoFrame; the builder serves tests and tools that feed viewers.
std::vector<uint8_t> BuildVideoFrame(uint32_t frameNumber, uint32_t width, uint32_t height, uint64_t timestamp,
                                     std::span<const uint8_t> accessUnit);

// ---- Parsers (payload spans) ------------------------------------------------------------------

// >= 34 bytes, and a shape of at most kMaxCursorDimension pixels a side.
std::optional<CursorUpdateView> ParseCursorUpdate(std::span<const uint8_t> payload);
std::optional<InputEvent> ParseInputEvent(std::span<const uint8_t> payload);           // >= 20, rest ignored
std::optional<PingMessage> ParsePing(std::span<const uint8_t> payload);                // >= 8; RTT when >= 16
std::optional<PongMessage> ParsePong(std::span<const uint8_t> payload);                // >= 16
std::optional<HelloMessage> ParseHello(std::span<const uint8_t> payload);              // >= 16
std::optional<PointerMoveMessage> ParsePointerMove(std::span<const uint8_t> payload);  // exactly 12
std::optional<uint32_t> ParseKeyframeRequest(std::span<const uint8_t> payload);        // >= 4
std::optional<VideoFrameView> ParseVideoFrame(std::span<const uint8_t> payload);       // >= 29

// ---- Pointer sequence numbers -----------------------------------------------------------------

// The viewer's next PointerMove number: +1, skipping 0 after 0xFFFFFFFF. Call under the send lock.
inline uint32_t NextPointerSequence(uint32_t& counter) {
    ++counter;
    if (counter == 0) counter = 1;
    return counter;
}

}  // namespace brelin
