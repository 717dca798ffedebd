#include "transport/WireProtocol.h"

namespace brelin {

std::optional<MessageView> SplitMessage(std::span<const uint8_t> message) {
    if (message.size() < kMessageHeaderSize) return std::nullopt;
    MessageView view;
    view.type = message[0];
    view.payload = message.subspan(kMessageHeaderSize);
    view.size = message.size();
    return view;
}

void AppendMessageHeader(std::vector<uint8_t>& out, MessageType type, uint32_t payloadLength) {
    ByteWriter w(out);
    w.u8(static_cast<uint8_t>(type)).u32(payloadLength);
}

std::vector<uint8_t> BuildMessage(MessageType type, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    out.reserve(kMessageHeaderSize + payload.size());
    AppendMessageHeader(out, type, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

namespace {

// Starts a message whose payload length is known up front.
ByteWriter StartMessage(std::vector<uint8_t>& out, MessageType type, size_t payloadLength) {
    out.reserve(kMessageHeaderSize + payloadLength);
    AppendMessageHeader(out, type, static_cast<uint32_t>(payloadLength));
    return ByteWriter(out);
}

}  // namespace

std::vector<uint8_t> BuildCursorUpdate(const CursorUpdatePacket& p, std::span<const uint8_t> shape) {
    std::vector<uint8_t> out;
    ByteWriter w = StartMessage(out, MessageType::CursorUpdatePacket, kCursorUpdatePacketSize + shape.size());
    w.u8(p.visible).i32(p.x).i32(p.y).u32(p.shapeSerial).u32(p.width).u32(p.height).u32(p.pitch).u8(p.type);
    w.i32(p.hotX).i32(p.hotY).bytes(shape);
    return out;
}

std::vector<uint8_t> BuildInputEvent(const InputEvent& e) {
    std::vector<uint8_t> out;
    ByteWriter w = StartMessage(out, MessageType::InputEvent, kInputEventSize);
    w.u8(e.kind).u8(e.button).i32(e.x).i32(e.y).i16(e.wheelDelta).u16(e.virtualKey).u16(e.scanCode).u8(e.keyFlags);
    w.zeros(3);
    return out;
}

std::vector<uint8_t> BuildPing(uint64_t sentUs, uint64_t smoothedRttUs) {
    std::vector<uint8_t> out;
    StartMessage(out, MessageType::Ping, kPingPayloadSize).u64(sentUs).u64(smoothedRttUs);
    return out;
}

std::vector<uint8_t> BuildPong(uint64_t echoedUs, uint64_t hostUs) {
    std::vector<uint8_t> out;
    StartMessage(out, MessageType::Pong, kPongPayloadSize).u64(echoedUs).u64(hostUs);
    return out;
}

std::vector<uint8_t> BuildResyncRequest() {
    std::vector<uint8_t> out;
    StartMessage(out, MessageType::ResyncRequest, 0);
    return out;
}

std::vector<uint8_t> BuildHello(const HelloMessage& h) {
    std::vector<uint8_t> out;
    StartMessage(out, MessageType::Hello, kHelloPayloadSize)
        .u32(h.version)
        .u32(h.capabilities)
        .u32(h.screenWidth)
        .u32(h.screenHeight);
    return out;
}

std::vector<uint8_t> BuildPointerMove(uint32_t sequence, int32_t x, int32_t y) {
    std::vector<uint8_t> out;
    StartMessage(out, MessageType::PointerMove, kPointerMovePayloadSize).u32(sequence).i32(x).i32(y);
    return out;
}

std::vector<uint8_t> BuildKeyframeRequest(uint32_t lastGoodFrame) {
    std::vector<uint8_t> out;
    StartMessage(out, MessageType::KeyframeRequest, kKeyframeRequestPayloadSize).u32(lastGoodFrame);
    return out;
}

std::vector<uint8_t> BuildVideoFrame(uint32_t frameNumber, uint32_t width, uint32_t height, uint64_t timestamp,
                                     std::span<const uint8_t> accessUnit) {
    std::vector<uint8_t> out;
    ByteWriter w = StartMessage(out, MessageType::VideoFrame, kVideoFrameHeaderSize + accessUnit.size());
    w.u8(0).u32(frameNumber).u32(width).u32(height).u64(timestamp).zeros(8).bytes(accessUnit);
    return out;
}

std::optional<CursorUpdateView> ParseCursorUpdate(std::span<const uint8_t> payload) {
    if (payload.size() < kCursorUpdatePacketSize) return std::nullopt;
    ByteReader r(payload);
    CursorUpdateView v;
    CursorUpdatePacket& p = v.packet;
    p.visible = r.u8();
    p.x = r.i32();
    p.y = r.i32();
    p.shapeSerial = r.u32();
    p.width = r.u32();
    p.height = r.u32();
    p.pitch = r.u32();
    p.type = r.u8();
    p.hotX = r.i32();
    p.hotY = r.i32();
    v.shape = r.rest();
    if (!r.ok()) return std::nullopt;
    // Shapes are at most 256 pixels a side; larger sizes only come from a broken or hostile host
    // and would reach the renderer's size arithmetic.
    if (p.width > kMaxCursorDimension || p.height > kMaxCursorDimension) return std::nullopt;
    return v;
}

std::optional<InputEvent> ParseInputEvent(std::span<const uint8_t> payload) {
    if (payload.size() < kInputEventSize) return std::nullopt;
    ByteReader r(payload.first(kInputEventSize));
    InputEvent e;
    e.kind = r.u8();
    e.button = r.u8();
    e.x = r.i32();
    e.y = r.i32();
    e.wheelDelta = r.i16();
    e.virtualKey = r.u16();
    e.scanCode = r.u16();
    e.keyFlags = r.u8();
    if (!r.ok()) return std::nullopt;
    return e;
}

std::optional<PingMessage> ParsePing(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    PingMessage m;
    m.sentUs = r.u64();
    if (!r.ok()) return std::nullopt;
    if (r.has(8)) {
        m.smoothedRttUs = r.u64();
        m.hasRtt = true;
    }
    return m;
}

std::optional<PongMessage> ParsePong(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    PongMessage m;
    m.echoedUs = r.u64();
    m.hostUs = r.u64();
    if (!r.ok()) return std::nullopt;
    return m;
}

std::optional<HelloMessage> ParseHello(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    HelloMessage h;
    h.version = r.u32();
    h.capabilities = r.u32();
    h.screenWidth = r.u32();
    h.screenHeight = r.u32();
    if (!r.ok()) return std::nullopt;
    return h;
}

std::optional<PointerMoveMessage> ParsePointerMove(std::span<const uint8_t> payload) {
    if (payload.size() != kPointerMovePayloadSize) return std::nullopt;
    ByteReader r(payload);
    PointerMoveMessage m;
    m.sequence = r.u32();
    m.x = r.i32();
    m.y = r.i32();
    if (!r.ok()) return std::nullopt;
    return m;
}

std::optional<uint32_t> ParseKeyframeRequest(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    uint32_t frame = r.u32();
    if (!r.ok()) return std::nullopt;
    return frame;
}

std::optional<VideoFrameView> ParseVideoFrame(std::span<const uint8_t> payload) {
    if (payload.size() < kVideoFrameHeaderSize) return std::nullopt;
    ByteReader r(payload);
    VideoFrameView v;
    r.skip(1);
    v.frameNumber = r.u32();
    v.width = r.u32();
    v.height = r.u32();
    v.timestamp = r.u64();
    r.skip(8);
    v.accessUnit = r.rest();
    if (!r.ok()) return std::nullopt;
    return v;
}

}  // namespace brelin
