#pragma once

// Builds the host's CursorUpdatePacket messages. The "video" channel drops messages, so a shape
// sent once may never arrive: the last shape sent is repeated with a later position-only update
// once a second has passed, and a viewer recovers a lost shape within about a second.

#include <cstdint>
#include <span>
#include <vector>

#include "transport/WireTypes.h"

namespace brelin {

class CursorShapeRepeater {
public:
    static constexpr uint64_t kRepeatIntervalUs = 1'000'000;

    // The message for one pointer update. newShape holds the BGRA pixels when the shape has just
    // changed and is empty otherwise. Owned and called by the capture thread only.
    std::vector<uint8_t> BuildMessage(const CursorUpdatePacket& packet, std::span<const uint8_t> newShape,
                                      uint64_t nowUs);

private:
    std::vector<uint8_t> lastShape_;
    uint64_t lastShapeSentUs_ = 0;
};

}  // namespace brelin
