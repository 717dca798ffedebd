#include "rtc/Dcep.h"

namespace brelin::rtc::dcep {
namespace {

constexpr size_t kOpenHeader = 12;

uint16_t Be16(const binary& b, size_t at) {
    return static_cast<uint16_t>((std::to_integer<uint16_t>(b[at]) << 8) | std::to_integer<uint16_t>(b[at + 1]));
}

uint32_t Be32(const binary& b, size_t at) {
    return (static_cast<uint32_t>(Be16(b, at)) << 16) | Be16(b, at + 2);
}

void Put16(binary& b, uint16_t v) {
    b.push_back(static_cast<std::byte>(v >> 8));
    b.push_back(static_cast<std::byte>(v));
}

void Put32(binary& b, uint32_t v) {
    Put16(b, static_cast<uint16_t>(v >> 16));
    Put16(b, static_cast<uint16_t>(v));
}

}  // namespace

Parsed Parse(const binary& message) {
    Parsed p;
    if (message.empty()) {
        p.error = "empty DCEP message";
        return p;
    }
    uint8_t type = std::to_integer<uint8_t>(message[0]);
    if (type == Ack) {
        p.kind = Parsed::Kind::Ack;
        return p;
    }
    if (type != Open) {
        p.error = "unknown DCEP message type " + std::to_string(type);
        return p;
    }
    if (message.size() < kOpenHeader) {
        p.error = "DCEP open shorter than its header";
        return p;
    }
    OpenMessage& o = p.open;
    o.channelType = std::to_integer<uint8_t>(message[1]);
    o.priority = Be16(message, 2);
    o.reliabilityParameter = Be32(message, 4);
    size_t labelLen = Be16(message, 8);
    size_t protocolLen = Be16(message, 10);
    if (message.size() < kOpenHeader + labelLen + protocolLen) {
        p.error = "DCEP open label or protocol runs past the message";
        return p;
    }
    auto* base = reinterpret_cast<const char*>(message.data());
    o.label.assign(base + kOpenHeader, labelLen);
    o.protocol.assign(base + kOpenHeader + labelLen, protocolLen);
    p.kind = Parsed::Kind::Open;
    return p;
}

binary BuildOpen(const OpenMessage& o) {
    binary b;
    b.reserve(kOpenHeader + o.label.size() + o.protocol.size());
    b.push_back(static_cast<std::byte>(Open));
    b.push_back(static_cast<std::byte>(o.channelType));
    Put16(b, o.priority);
    Put32(b, o.reliabilityParameter);
    Put16(b, static_cast<uint16_t>(o.label.size()));
    Put16(b, static_cast<uint16_t>(o.protocol.size()));
    for (char c : o.label) b.push_back(static_cast<std::byte>(c));
    for (char c : o.protocol) b.push_back(static_cast<std::byte>(c));
    return b;
}

binary BuildAck() {
    return binary{static_cast<std::byte>(Ack)};
}

OpenMessage FromReliability(const Reliability& r, std::string label, std::string protocol) {
    OpenMessage o;
    uint8_t unordered = r.unordered ? 0x80 : 0x00;
    if (r.maxPacketLifeTime) {
        o.channelType = PartialReliableTimed | unordered;
        o.reliabilityParameter = static_cast<uint32_t>(r.maxPacketLifeTime->count());
    } else if (r.maxRetransmits) {
        o.channelType = PartialReliableRexmit | unordered;
        o.reliabilityParameter = *r.maxRetransmits;
    } else {
        o.channelType = Reliable | unordered;
    }
    o.label = std::move(label);
    o.protocol = std::move(protocol);
    return o;
}

std::optional<Reliability> ToReliability(uint8_t channelType, uint32_t parameter) {
    Reliability r;
    r.unordered = (channelType & 0x80) != 0;
    switch (channelType & 0x7f) {
        case Reliable:
            break;
        case PartialReliableRexmit:
            r.maxRetransmits = parameter;
            break;
        case PartialReliableTimed:
            r.maxPacketLifeTime = std::chrono::milliseconds(parameter);
            break;
        default:
            return std::nullopt;
    }
    return r;
}

}  // namespace brelin::rtc::dcep
