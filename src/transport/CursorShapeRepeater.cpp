#include "transport/CursorShapeRepeater.h"

#include "transport/WireProtocol.h"

namespace brelin {

std::vector<uint8_t> CursorShapeRepeater::BuildMessage(const CursorUpdatePacket& packet,
                                                       std::span<const uint8_t> newShape, uint64_t nowUs) {
    if (!newShape.empty()) {
        lastShape_.assign(newShape.begin(), newShape.end());
        lastShapeSentUs_ = nowUs;
        return BuildCursorUpdate(packet, newShape);
    }
    if (!lastShape_.empty() && nowUs - lastShapeSentUs_ >= kRepeatIntervalUs) {
        lastShapeSentUs_ = nowUs;
        return BuildCursorUpdate(packet, lastShape_);
    }
    return BuildCursorUpdate(packet, {});
}

}  // namespace brelin
