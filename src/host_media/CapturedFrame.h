#pragma once

// One desktop image handed from screen capture to the capture loop, with what changed since the
// previous image and the state of the pointer. The capture loop owns the record and passes the
// same one to every CaptureFrame call; the duplicator fills it.

#include <cstdint>
#include <vector>

#include "transport/WireTypes.h"

namespace brelin {

// A changed region of the desktop: left and top inclusive, right and bottom exclusive.
struct DirtyRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    int64_t Area() const { return int64_t(right - left) * int64_t(bottom - top); }
    bool Empty() const { return right <= left || bottom <= top; }
    bool operator==(const DirtyRect&) const = default;
};

// Pointer shape types, as the Windows capture engine reports them and CursorUpdatePacket carries.
enum PointerShapeType : uint8_t { kPointerMonochrome = 1, kPointerColor = 2, kPointerMaskedColor = 4 };

struct CapturedFrame {
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t captureTime = 0;  // steady clock, microseconds

    uint8_t pointerUpdated = 0;  // the pointer fields below are new for this frame
    uint8_t pointerVisible = 0;
    int32_t pointerX = 0;  // X engine: the shape's top-left corner; fallback engine: the hot spot
    int32_t pointerY = 0;
    uint32_t shapeId = 0;  // the last shape delivered, counting from 1 per duplicator
    uint32_t shapeWidth = 0;
    uint32_t shapeHeight = 0;
    uint32_t shapePitch = 0;
    uint8_t shapeType = 0;
    int32_t hotspotX = 0;
    int32_t hotspotY = 0;
    // BGRA, straight alpha, row pitch width * 4; emptied whenever the pointer is updated and
    // refilled only when a new shape arrives.
    std::vector<uint8_t> shapePixels;

    std::vector<DirtyRect> dirtyRects;
    std::vector<MoveRect> moves;

    // The whole desktop as top-down BGRA with alpha 255, row pitch width * 4. Owned by the
    // duplicator; valid until the next CaptureFrame or Reset call (a false return leaves it
    // valid, unless the screen went away, in which case it is set to null).
    const uint8_t* cpuImage = nullptr;

    // The 34 fixed bytes of the pointer message, from this record's pointer fields.
    CursorUpdatePacket CursorPacket() const {
        CursorUpdatePacket p;
        p.visible = pointerVisible;
        p.x = pointerX;
        p.y = pointerY;
        p.shapeSerial = shapeId;
        p.width = shapeWidth;
        p.height = shapeHeight;
        p.pitch = shapePitch;
        p.type = shapeType;
        p.hotX = hotspotX;
        p.hotY = hotspotY;
        return p;
    }
};

}  // namespace brelin
