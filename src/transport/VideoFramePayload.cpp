#include "transport/VideoFramePayload.h"

#include "base/Bytes.h"
#include "transport/VideoFragments.h"

namespace brelin {

bool AppendVideoFramePayloadHeader(std::vector<uint8_t>& out, const VideoFramePayloadHeader& h) {
    if (h.codedMask.size() > 0xFFFF) return false;
    ByteWriter w(out);
    w.u64(h.captureUs).u32(h.tavrelFrame).u16(h.width).u16(h.height);
    w.u16(static_cast<uint16_t>(h.codedMask.size())).bytes(h.codedMask);
    if (h.ltrReference) w.u32(*h.ltrReference);
    return true;
}

std::optional<VideoFramePayloadView> ParseVideoFramePayload(std::span<const uint8_t> payload, uint8_t flags) {
    ByteReader r(payload);
    VideoFramePayloadView v;
    v.captureUs = r.u64();
    v.tavrelFrame = r.u32();
    v.width = r.u16();
    v.height = r.u16();
    const uint16_t maskLength = r.u16();
    v.codedMask = r.bytes(maskLength);
    if (flags & kFrameFlagLtrRecovery) v.ltrReference = r.u32();
    v.accessUnit = r.rest();
    if (!r.ok() || v.accessUnit.empty()) return std::nullopt;
    return v;
}

namespace {

void AppendLeb128(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

std::vector<uint8_t> EncodeCellMask(std::span<const uint8_t> covered) {
    std::vector<uint8_t> out;
    bool bit = false;  // the first run counts uncovered cells
    uint64_t run = 0;
    for (uint8_t c : covered) {
        if ((c != 0) == bit) {
            ++run;
            continue;
        }
        AppendLeb128(out, run);
        bit = !bit;
        run = 1;
    }
    AppendLeb128(out, run);
    return out;
}

bool DecodeCellMask(std::span<const uint8_t> coded, size_t cellCount, std::vector<uint8_t>& covered) {
    covered.assign(cellCount, 0);
    size_t assigned = 0;
    uint8_t bit = 0;
    size_t pos = 0;
    while (pos < coded.size()) {
        uint64_t run = 0;
        int bytes = 0;
        for (;;) {
            if (pos >= coded.size() || bytes == 5) return false;
            const uint8_t b = coded[pos++];
            run |= static_cast<uint64_t>(b & 0x7F) << (7 * bytes);
            ++bytes;
            if (!(b & 0x80)) break;
        }
        if (run > cellCount - assigned) return false;
        if (bit) {
            for (size_t i = 0; i < run; ++i) covered[assigned + i] = 1;
        }
        assigned += run;
        bit ^= 1;
    }
    return assigned == cellCount;
}

}  // namespace brelin
