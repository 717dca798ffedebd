// The video fragment and parity headers, the video frame payload and its cell mask.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "FuzzQuiet.h"
#include "transport/VideoFragments.h"
#include "transport/VideoFramePayload.h"

using namespace brelin;

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t flags = data[0];
    const size_t cellCount = static_cast<size_t>(data[1]) << 4 | (data[2] & 0x0F);
    std::span<const uint8_t> body(data + 3, size - 3);

    if (auto f = ParseVideoFragment(body)) {
        Check(f->count >= 1 && f->count <= kMaxFragmentsPerFrame && f->index < f->count);
        Check(f->slice.size() == body.size() - kVideoFragmentHeaderSize);
    }
    if (auto x = ParseXorParity(body)) Check(x->parity.size() == body.size() - kXorParityHeaderSize);
    if (auto r = ParseRsParity(body)) Check(r->shard.size() == body.size() - kRsParityHeaderSize);

    if (auto v = ParseVideoFramePayload(body, flags)) {
        Check(!v->accessUnit.empty());
        Check(v->ltrReference.has_value() == ((flags & kFrameFlagLtrRecovery) != 0));
    }

    // Any mask that decodes re-encodes to a mask that decodes to the same cells.
    std::vector<uint8_t> cells;
    if (DecodeCellMask(body, cellCount, cells)) {
        Check(cells.size() == cellCount);
        std::vector<uint8_t> again;
        Check(DecodeCellMask(EncodeCellMask(cells), cellCount, again) && again == cells);
    }
    return 0;
}
