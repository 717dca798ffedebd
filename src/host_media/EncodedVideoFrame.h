#pragma once

// What the video layer asks of the H.264 encoder for one picture, and one access unit it gets
// back.

#include <cstdint>
#include <vector>

namespace brelin {

struct EncodeOptions {
    bool keyFrame = false;       // force an IDR picture
    bool smallKeyFrame = false;  // with keyFrame: a recovery IDR, to be kept small
    int32_t ltrMarkSlot = -1;    // store this picture as long-term reference in that slot; -1 for none
    uint16_t ltrUseMask = 0;     // bit i: predict this picture from long-term slot i; 0 for none
};

struct EncodedVideoFrame {
    std::vector<uint8_t> bytes;  // Annex B byte stream, sequence header in front of key frames
    bool key = false;            // an IDR picture
    uint32_t width = 0;          // encode size
    uint32_t height = 0;
    uint64_t timestamp = 0;   // the caller's timestamp of the input (capture time, µs)
    uint64_t outputTime = 0;  // steady clock (µs) when the access unit was collected
    // What the picture did with long-term references: the slot it was stored in (low, 0xFFFF for
    // none) and the mask of slots it predicts from (high).
    bool ltrInfoPresent = false;
    uint16_t ltrInfoLow = 0xFFFF;
    uint16_t ltrInfoHigh = 0;
};

}  // namespace brelin
