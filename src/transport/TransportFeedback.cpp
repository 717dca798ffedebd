#include "transport/TransportFeedback.h"

#include <bit>
#include <limits>
#include <sstream>

#include "base/Bytes.h"
#include "base/Clock.h"
#include "base/Log.h"
#include "base/LogLimiter.h"
#include "transport/WireTypes.h"

namespace brelin {

std::vector<uint8_t> BuildTransportFeedback(const TransportFeedbackReport& report) {
    const uint32_t n = report.statusCount;
    if (n > kTransportFeedbackMaxStatus || report.received.size() != n) return {};
    size_t set = 0;
    for (uint8_t r : report.received) set += r ? 1 : 0;
    if (set != report.deltas.size()) return {};

    const size_t payload = TransportFeedbackPayloadSize(n, static_cast<uint32_t>(set));
    std::vector<uint8_t> out;
    out.reserve(kMessageHeaderSize + payload);
    ByteWriter w(out);
    w.u8(static_cast<uint8_t>(MessageType::TransportFeedback)).u32(static_cast<uint32_t>(payload));
    w.u32(report.base).u16(static_cast<uint16_t>(n)).u16(static_cast<uint16_t>(set)).u64(report.referenceTime);
    const size_t bitsAt = out.size();
    w.zeros((n + 7) / 8);
    for (uint32_t i = 0; i < n; ++i)
        if (report.received[i]) out[bitsAt + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    for (int16_t d : report.deltas) w.i16(d);
    return out;
}

std::optional<TransportFeedbackReport> DecodeTransportFeedback(std::span<const uint8_t> payload) {
    if (payload.size() < kTransportFeedbackFixedSize) return std::nullopt;
    ByteReader r(payload);
    TransportFeedbackReport rep;
    rep.base = r.u32();
    const uint32_t n = r.u16();
    const uint32_t d = r.u16();
    rep.referenceTime = r.u64();
    if (!r.ok() || n > kTransportFeedbackMaxStatus || d > n) return std::nullopt;
    if (payload.size() != TransportFeedbackPayloadSize(n, d)) return std::nullopt;

    auto bits = r.bytes((n + 7) / 8);
    uint32_t set = 0;
    for (uint32_t i = 0; i < n / 8; ++i) set += static_cast<uint32_t>(std::popcount(bits[i]));
    if (n % 8) set += static_cast<uint32_t>(std::popcount(static_cast<uint8_t>(bits[n / 8] & ((1u << (n % 8)) - 1))));
    if (set != d) return std::nullopt;

    rep.statusCount = static_cast<uint16_t>(n);
    rep.received.resize(n);
    rep.deltas.resize(d);
    rep.arrivalTimes.assign(n, 0);
    for (uint32_t i = 0; i < d; ++i) rep.deltas[i] = r.i16();
    if (!r.ok()) return std::nullopt;

    // The running offset stays far inside int64 (4096 x 32767 x 250); only the sum with the
    // reference time needs saturating.
    int64_t offset = 0;
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (!(bits[i / 8] & (1u << (i % 8)))) continue;
        rep.received[i] = 1;
        offset += kTransportFeedbackDeltaUnitUs * rep.deltas[k++];
        uint64_t t;
        if (offset < 0) {
            const uint64_t back = static_cast<uint64_t>(-offset);
            t = back >= rep.referenceTime ? 0 : rep.referenceTime - back;
        } else {
            const uint64_t fwd = static_cast<uint64_t>(offset);
            t = rep.referenceTime > std::numeric_limits<uint64_t>::max() - fwd ? std::numeric_limits<uint64_t>::max()
                                                                               : rep.referenceTime + fwd;
        }
        rep.arrivalTimes[i] = t < 1 ? 1 : t;
    }
    return rep;
}

std::optional<TransportFeedbackReport> ParseTransportFeedback(std::span<const uint8_t> payload, LogLimiter& limiter) {
    auto rep = DecodeTransportFeedback(payload);
    if (!rep && limiter.Admit(LogLevel::Warn, "HostSession", SteadyMicros())) {
        std::ostringstream msg;
        msg << "Dropped malformed TransportFeedback (" << payload.size() << " bytes).";
        Log(LogLevel::Warn, "HostSession", msg.str());
    }
    return rep;
}

std::optional<TransportFeedbackReport> ParseTransportFeedback(std::span<const uint8_t> payload) {
    static LogLimiter limiter(kMalformedFeedbackKind);
    return ParseTransportFeedback(payload, limiter);
}

}  // namespace brelin
