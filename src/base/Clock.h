#pragma once

#include <chrono>
#include <cstdint>

namespace brelin {

// The monotonic clock (CLOCK_MONOTONIC) in microseconds: every duration and timestamp of the
// program, and what peers exchange as "steady-clock time".
inline uint64_t SteadyMicros() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The same clock in whole milliseconds (the barcode bench clock).
inline uint64_t SteadyMillis() {
    return SteadyMicros() / 1000;
}

// Wall-clock Unix time in milliseconds.
inline int64_t UnixMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace brelin
