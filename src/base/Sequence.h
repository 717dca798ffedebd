#pragma once

#include <cstdint>

namespace brelin {

// 32-bit sequence and frame numbers wrap: a is newer than b when it lies less than 2^31 ahead
// of it (RFC 1982 serial number arithmetic), so ordering survives 0xFFFFFFFF -> 0.
inline bool SequenceNewer(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) > 0;
}

// How far a lies ahead of b (a taken as not older than b).
inline uint32_t SequenceDistance(uint32_t a, uint32_t b) {
    return a - b;
}

}  // namespace brelin
