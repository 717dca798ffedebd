#pragma once

// Process-wide settings of the WebRTC layer: its logger and the SCTP transport settings.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "rtc/Common.h"

namespace brelin::rtc {

// Sets the level below which the layer's messages are dropped and, optionally, where they go.
// Without a callback they go to the program log (tag "rtc").
void InitLogger(LogLevel level, LogCallback callback = nullptr);

struct SctpSettings {
    std::optional<size_t> recvBufferSize;
    std::optional<size_t> sendBufferSize;
    std::optional<size_t> maxChunksOnQueue;
    std::optional<size_t> initialCongestionWindow;
    std::optional<size_t> maxBurst;
    std::optional<unsigned int> congestionControlModule;
    std::optional<std::chrono::milliseconds> delayedSackTime;
    std::optional<std::chrono::milliseconds> minRetransmitTimeout;
    std::optional<std::chrono::milliseconds> maxRetransmitTimeout;
    std::optional<std::chrono::milliseconds> initialRetransmitTimeout;
    std::optional<unsigned int> maxRetransmitAttempts;
    std::optional<std::chrono::milliseconds> heartbeatInterval;
    // Inbound and outbound streams this end offers (1..1024, default 1024); a channel on a
    // stream beyond what the association ends up with cannot send.
    std::optional<uint16_t> maxStreams;
};

// Process-wide; takes effect for associations created afterwards (the SCTP stack reads these
// values when it starts, before the first association).
void SetSctpSettings(SctpSettings settings);

}  // namespace brelin::rtc
