#pragma once

// The data channel establishment protocol (RFC 8832): DATA_CHANNEL_OPEN and DATA_CHANNEL_ACK
// messages, carried with PPID 50 on the stream they open. Integers are big-endian.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtc/Common.h"
#include "rtc/Reliability.h"

namespace brelin::rtc::dcep {

enum MessageType : uint8_t { Ack = 0x02, Open = 0x03 };

enum ChannelType : uint8_t {
    Reliable = 0x00,
    PartialReliableRexmit = 0x01,
    PartialReliableTimed = 0x02,
    ReliableUnordered = 0x80,
    PartialReliableRexmitUnordered = 0x81,
    PartialReliableTimedUnordered = 0x82,
};

struct OpenMessage {
    uint8_t channelType = Reliable;
    uint16_t priority = 0;
    uint32_t reliabilityParameter = 0;
    std::string label;
    std::string protocol;
};

// What a received message is.
struct Parsed {
    enum class Kind { Open, Ack, Invalid } kind = Kind::Invalid;
    OpenMessage open;   // for Open
    std::string error;  // for Invalid: why
};

Parsed Parse(const binary& message);
binary BuildOpen(const OpenMessage& open);
binary BuildAck();

// Channel type and parameter for a reliability, and back. ToReliability fails (nothing) for a
// channel type RFC 8832 does not define.
OpenMessage FromReliability(const Reliability& reliability, std::string label, std::string protocol);
std::optional<Reliability> ToReliability(uint8_t channelType, uint32_t parameter);

}  // namespace brelin::rtc::dcep
