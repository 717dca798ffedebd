#pragma once

#include <chrono>
#include <optional>

namespace brelin::rtc {

// How a channel's messages are delivered: ordered or not, and given up after a lifetime or a
// number of retransmissions (at most one of the two), or reliable when neither is set.
struct Reliability {
    bool unordered = false;
    std::optional<std::chrono::milliseconds> maxPacketLifeTime;
    std::optional<unsigned int> maxRetransmits;
};

}  // namespace brelin::rtc
