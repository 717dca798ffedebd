#pragma once

// The bytes one encoded video frame is cut into fragments from: capture time, the Tavrel frame it
// follows, the encoded size, the run-length coded cell mask, the long-term reference a recovery
// frame predicts from, and the H.264 access unit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brelin {

struct VideoFramePayloadHeader {
    uint64_t captureUs = 0;    // host steady clock
    uint32_t tavrelFrame = 0;  // last TavrelBatch frame sent before this video frame
    uint16_t width = 0;        // encoded picture size
    uint16_t height = 0;
    std::span<const uint8_t> codedMask;    // from EncodeCellMask
    std::optional<uint32_t> ltrReference;  // only for frames with the LTR recovery flag
};

struct VideoFramePayloadView {
    uint64_t captureUs = 0;
    uint32_t tavrelFrame = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    std::span<const uint8_t> codedMask;
    std::optional<uint32_t> ltrReference;
    std::span<const uint8_t> accessUnit;
};

// Appends everything before the access unit; the caller appends the encoder's samples. Fails
// (nothing appended) when the coded mask is longer than 65535 bytes.
bool AppendVideoFramePayloadHeader(std::vector<uint8_t>& out, const VideoFramePayloadHeader& header);

// The fields of a reassembled payload; the LTR reference is read when flags has the recovery bit.
// Nothing when a field does not fit, the mask is longer than what is left, or no access unit
// bytes remain.
std::optional<VideoFramePayloadView> ParseVideoFramePayload(std::span<const uint8_t> payload, uint8_t flags);

// Cell mask coding: lengths of alternating runs of equal bits in row-major cell order, the first
// run counting 0 bits (possibly 0 long), each length an unsigned LEB128 number.
// covered holds one byte per cell, nonzero for a covered cell.
std::vector<uint8_t> EncodeCellMask(std::span<const uint8_t> covered);

// Fills covered with one byte per cell (1 covered, 0 not). Fails when a run is longer than the
// cells left, a run number takes more than 5 bytes or is cut short, or the runs do not add up to
// exactly cellCount.
bool DecodeCellMask(std::span<const uint8_t> coded, size_t cellCount, std::vector<uint8_t>& covered);

}  // namespace brelin
