#pragma once

// TransportFeedback (type 9): the viewer's report of which host messages arrived and when.
// Layout of the payload (after the 5-byte message header), little-endian:
//   u32 base  u16 N  u16 D  u64 reference time  ceil(N/8) status bytes  D x i16 arrival deltas
// Status bit j of byte i describes message base + 8i + j. Deltas are in 250 us units, one per
// received message in sequence order, the first being 0.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/LogLimiter.h"

namespace brelin {

constexpr size_t kTransportFeedbackFixedSize = 16;
constexpr uint32_t kTransportFeedbackMaxStatus = 4096;
constexpr int64_t kTransportFeedbackDeltaUnitUs = 250;

struct TransportFeedbackReport {
    uint32_t base = 0;              // sequence number of status bit 0
    uint16_t statusCount = 0;       // N, 0..4096
    uint64_t referenceTime = 0;     // viewer clock (us) of the first received message
    std::vector<uint8_t> received;  // N flags, 1 = arrived
    std::vector<int16_t> deltas;    // one per received message, 250 us units
    // Filled by the parser: per status index, the arrival time rebuilt as reference + 250 x the
    // running sum of deltas, or 0 when not received. A rebuilt time at or before the clock's zero
    // is pinned to 1 so that 0 keeps meaning "not received".
    std::vector<uint64_t> arrivalTimes;
};

// Payload size a report with N status bits and D deltas must have.
constexpr size_t TransportFeedbackPayloadSize(uint32_t statusCount, uint32_t deltaCount) {
    return kTransportFeedbackFixedSize + (statusCount + 7) / 8 + 2 * static_cast<size_t>(deltaCount);
}

// The complete message (header and payload). Returns an empty vector when the report is not
// self-consistent (N above 4096, received.size() != N, or the number of received flags differs
// from the number of deltas), so an inconsistent report is never put on the wire.
std::vector<uint8_t> BuildTransportFeedback(const TransportFeedbackReport& report);

// Validates and decodes a payload without logging: nullopt when the size is below 16, N > 4096,
// D > N, the size is not exactly 16 + ceil(N/8) + 2D, or the set bits among the first N are not D.
std::optional<TransportFeedbackReport> DecodeTransportFeedback(std::span<const uint8_t> payload);

// The kind name of the limiter for the warning below.
inline constexpr const char* kMalformedFeedbackKind = "Dropped malformed TransportFeedback";

// The host's entry point: as DecodeTransportFeedback, and a rejected report logs at WARN
// "Dropped malformed TransportFeedback (P bytes)." with P the payload length. A viewer can send a
// malformed report with every message, so the line goes through a limiter: the session's own, or
// without one a process-wide one.
std::optional<TransportFeedbackReport> ParseTransportFeedback(std::span<const uint8_t> payload, LogLimiter& limiter);
std::optional<TransportFeedbackReport> ParseTransportFeedback(std::span<const uint8_t> payload);

}  // namespace brelin
