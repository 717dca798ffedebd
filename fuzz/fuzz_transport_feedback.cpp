// Decodes arbitrary TransportFeedback payloads; every accepted one must rebuild consistently and
// survive a round trip through the builder unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/TransportFeedback.h"
#include "transport/WireTypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace brelin;
    auto rep = DecodeTransportFeedback(std::span<const uint8_t>(data, size));
    if (!rep) return 0;
    if (rep->received.size() != rep->statusCount || rep->arrivalTimes.size() != rep->statusCount) std::abort();
    size_t set = 0;
    for (size_t i = 0; i < rep->statusCount; ++i) {
        set += rep->received[i];
        if (rep->received[i] && rep->arrivalTimes[i] == 0) std::abort();
        if (!rep->received[i] && rep->arrivalTimes[i] != 0) std::abort();
    }
    if (set != rep->deltas.size()) std::abort();
    auto msg = BuildTransportFeedback(*rep);
    if (msg.size() != kMessageHeaderSize + size) std::abort();
    // Bits beyond N in the last status byte are not carried over; everything else is.
    auto again = DecodeTransportFeedback(std::span<const uint8_t>(msg).subspan(kMessageHeaderSize));
    if (!again || again->received != rep->received || again->deltas != rep->deltas ||
        again->arrivalTimes != rep->arrivalTimes || again->base != rep->base)
        std::abort();
    return 0;
}
