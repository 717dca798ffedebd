#include "transport/VideoFragments.h"

#include <algorithm>

#include "base/Bytes.h"
#include "transport/Gf256.h"
#include "transport/ParityFec.h"
#include "transport/WireProtocol.h"
#include "transport/WireTypes.h"

namespace brelin {

// ---- Message headers ---------------------------------------------------------------------------

std::optional<VideoFragmentHeader> ParseVideoFragment(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    VideoFragmentHeader h;
    h.sequence = r.u32();
    h.frameNumber = r.u32();
    h.index = r.u16();
    h.count = r.u16();
    h.flags = r.u8();
    if (!r.ok() || h.count == 0 || h.count > kMaxFragmentsPerFrame || h.index >= h.count) return std::nullopt;
    h.slice = r.rest();
    return h;
}

std::optional<XorParityHeader> ParseXorParity(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    XorParityHeader h;
    h.sequence = r.u32();
    h.frameNumber = r.u32();
    h.first = r.u16();
    h.count = r.u16();
    h.k = r.u8();
    h.lengths = r.u16();
    if (!r.ok() || h.count == 0 || h.count > kMaxFragmentsPerFrame) return std::nullopt;
    h.parity = r.rest();
    return h;
}

std::optional<RsParityHeader> ParseRsParity(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    RsParityHeader h;
    h.sequence = r.u32();
    h.frameNumber = r.u32();
    h.first = r.u16();
    h.count = r.u16();
    h.k = r.u8();
    h.m = r.u8();
    h.j = r.u8();
    if (!r.ok() || h.count == 0 || h.count > kMaxFragmentsPerFrame) return std::nullopt;
    h.shard = r.rest();
    return h;
}

// ---- Buffers -----------------------------------------------------------------------------------

std::vector<uint8_t> FragmentBufferPool::Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return {};
    std::vector<uint8_t> buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
}

void FragmentBufferPool::Return(std::vector<uint8_t>&& buffer) {
    if (buffer.capacity() == 0 || buffer.capacity() > kMaxCapacity) return;
    buffer.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() >= kMaxBuffers) return;
    free_.push_back(std::move(buffer));
}

size_t FragmentBufferPool::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_.size();
}

namespace {

std::vector<uint8_t> NewBuffer(FragmentBufferPool* pool, size_t size) {
    std::vector<uint8_t> buffer = pool ? pool->Take() : std::vector<uint8_t>{};
    buffer.reserve(size);
    return buffer;
}

void AppendHeader(std::vector<uint8_t>& out, MessageType type, size_t payloadLength) {
    ByteWriter(out).u8(static_cast<uint8_t>(type)).u32(static_cast<uint32_t>(payloadLength));
}

// What the parity builders need from the frame's fragment messages.
struct FrameSlices {
    uint32_t frameNumber = 0;
    uint16_t count = 0;
    std::vector<std::span<const uint8_t>> slices;
};

// The slices of one frame's complete fragment messages, or nothing when a message is shorter than
// its prefix or the list is not the frame's fragments 0..count-1 in order.
std::optional<FrameSlices> ReadFrameSlices(std::span<const std::span<const uint8_t>> fragments) {
    if (fragments.empty() || fragments.size() > kMaxFragmentsPerFrame) return std::nullopt;
    FrameSlices out;
    out.slices.reserve(fragments.size());
    for (size_t i = 0; i < fragments.size(); ++i) {
        const auto& message = fragments[i];
        if (message.size() < kFragmentPrefixSize) return std::nullopt;
        if (message[0] != static_cast<uint8_t>(MessageType::VideoFragment)) return std::nullopt;
        auto header = ParseVideoFragment(message.subspan(kMessageHeaderSize));
        if (!header) return std::nullopt;
        if (i == 0) {
            out.frameNumber = header->frameNumber;
            out.count = header->count;
        }
        if (header->frameNumber != out.frameNumber || header->count != fragments.size() || header->index != i) {
            return std::nullopt;
        }
        out.slices.push_back(header->slice);
    }
    return out;
}

size_t LongestSlice(const FrameSlices& frame, size_t first, size_t n) {
    size_t c = 0;
    for (size_t i = first; i < first + n; ++i) c = std::max(c, frame.slices[i].size());
    return c;
}

}  // namespace

// ---- Fragmentation and parity (host) -------------------------------------------------------------

std::vector<std::vector<uint8_t>> FragmentVideoFrame(std::span<const uint8_t> payload, uint32_t frameNumber,
                                                     uint8_t flags, uint32_t firstSequence, FragmentBufferPool* pool) {
    std::vector<std::vector<uint8_t>> out;
    if (payload.empty()) return out;
    const size_t count = (payload.size() + kFragmentSliceBytes - 1) / kFragmentSliceBytes;
    if (count > kMaxFragmentsPerFrame) return out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t offset = i * kFragmentSliceBytes;
        const size_t length = std::min(kFragmentSliceBytes, payload.size() - offset);
        std::vector<uint8_t> message = NewBuffer(pool, kFragmentPrefixSize + length);
        AppendHeader(message, MessageType::VideoFragment, kVideoFragmentHeaderSize + length);
        ByteWriter(message)
            .u32(firstSequence + static_cast<uint32_t>(i))
            .u32(frameNumber)
            .u16(static_cast<uint16_t>(i))
            .u16(static_cast<uint16_t>(count))
            .u8(flags)
            .bytes(payload.subspan(offset, length));
        out.push_back(std::move(message));
    }
    return out;
}

std::vector<std::vector<uint8_t>> BuildXorParity(std::span<const std::span<const uint8_t>> fragments, unsigned k,
                                                 uint32_t firstSequence, FragmentBufferPool* pool) {
    std::vector<std::vector<uint8_t>> out;
    if (k < 1 || k > kMaxXorGroup) return out;
    auto frame = ReadFrameSlices(fragments);
    if (!frame) return out;

    uint32_t sequence = firstSequence;
    for (size_t first = 0; first < frame->slices.size(); first += k) {
        const size_t n = std::min<size_t>(k, frame->slices.size() - first);
        const size_t c = LongestSlice(*frame, first, n);
        uint16_t lengths = 0;
        std::vector<uint8_t> message = NewBuffer(pool, 5 + kXorParityHeaderSize + c);
        AppendHeader(message, MessageType::XorParity, kXorParityHeaderSize + c);
        ByteWriter w(message);
        w.u32(sequence++).u32(frame->frameNumber).u16(static_cast<uint16_t>(first)).u16(frame->count);
        w.u8(static_cast<uint8_t>(n));
        const size_t lengthsAt = message.size();
        w.u16(0).zeros(c);
        uint8_t* parity = message.data() + lengthsAt + 2;
        for (size_t i = first; i < first + n; ++i) {
            const auto& slice = frame->slices[i];
            lengths ^= static_cast<uint16_t>(slice.size());
            gf256::AddRow(parity, slice.data(), slice.size());
        }
        StoreU16(message.data() + lengthsAt, lengths);
        out.push_back(std::move(message));
    }
    return out;
}

std::vector<std::vector<uint8_t>> BuildRsParity(std::span<const std::span<const uint8_t>> fragments, unsigned k,
                                                unsigned m, uint32_t firstSequence, FragmentBufferPool* pool) {
    std::vector<std::vector<uint8_t>> out;
    if (k == 0 || m < 1 || m > kMaxRsParity || k + m >= 256) return out;
    auto frame = ReadFrameSlices(fragments);
    if (!frame) return out;

    uint32_t sequence = firstSequence;
    std::vector<std::vector<uint8_t>> dataShards;
    std::vector<std::span<const uint8_t>> dataViews;
    std::vector<std::vector<uint8_t>> parity;
    for (size_t first = 0; first < frame->slices.size(); first += k) {
        const size_t n = std::min<size_t>(k, frame->slices.size() - first);
        const size_t c = LongestSlice(*frame, first, n);
        const size_t shardLength = c + 2;
        // Each data shard carries its slice's length, so the viewer can cut a rebuilt slice.
        dataShards.resize(n);
        dataViews.clear();
        for (size_t i = 0; i < n; ++i) {
            const auto& slice = frame->slices[first + i];
            auto& shard = dataShards[i];
            shard.assign(shardLength, 0);
            StoreU16(shard.data(), static_cast<uint16_t>(slice.size()));
            std::copy(slice.begin(), slice.end(), shard.begin() + 2);
            dataViews.emplace_back(shard);
        }
        if (!RsEncode(dataViews, shardLength, m, parity)) {
            // A failure discards the parity of the whole frame, groups already built included.
            for (auto& message : out) {
                if (pool) pool->Return(std::move(message));
            }
            out.clear();
            return out;
        }
        for (unsigned j = 0; j < m; ++j) {
            std::vector<uint8_t> message = NewBuffer(pool, 5 + kRsParityHeaderSize + shardLength);
            AppendHeader(message, MessageType::RsParity, kRsParityHeaderSize + shardLength);
            ByteWriter(message)
                .u32(sequence++)
                .u32(frame->frameNumber)
                .u16(static_cast<uint16_t>(first))
                .u16(frame->count)
                .u8(static_cast<uint8_t>(n))
                .u8(static_cast<uint8_t>(m))
                .u8(static_cast<uint8_t>(j))
                .bytes(parity[j]);
            out.push_back(std::move(message));
        }
    }
    return out;
}

// ---- Parity selection ----------------------------------------------------------------------------

ParityChoice SelectParity(double lossPercent, uint64_t rttUs, uint32_t viewerCapabilities) {
    ParityChoice choice;
    if (!(viewerCapabilities & kCapXorParity)) return choice;
    const double threshold = rttUs <= 120'000 ? 0.8 : 0.3;
    const double p = lossPercent;
    if (!(p >= threshold)) return choice;  // also no parity for a NaN rate

    choice.scheme = ParityScheme::Xor;
    if (p >= 8) {
        choice.k = 3;
    } else if (p >= 5) {
        choice.k = 4;
    } else if (p >= 3) {
        choice.k = 6;
    } else if (p >= 1.5) {
        choice.k = 8;
    } else {
        choice.k = 10;
    }

    if (viewerCapabilities & kCapRsParity) {
        auto rs = [&](unsigned k, unsigned m) {
            choice.scheme = ParityScheme::ReedSolomon;
            choice.k = k;
            choice.m = m;
        };
        if (p >= 15) {
            rs(6, 3);
        } else if (p >= 8) {
            rs(8, 3);
        } else if (p >= 5) {
            rs(8, 2);
        } else if (p >= 3) {
            rs(12, 2);
        }
    }
    return choice;
}

std::vector<std::vector<uint8_t>> BuildParity(const ParityChoice& choice,
                                              std::span<const std::span<const uint8_t>> fragments,
                                              uint32_t firstSequence, FragmentBufferPool* pool) {
    switch (choice.scheme) {
        case ParityScheme::Xor:
            return BuildXorParity(fragments, choice.k, firstSequence, pool);
        case ParityScheme::ReedSolomon:
            return BuildRsParity(fragments, choice.k, choice.m, firstSequence, pool);
        case ParityScheme::None:
            break;
    }
    return {};
}

std::vector<std::span<const uint8_t>> MessageSpans(const std::vector<std::vector<uint8_t>>& messages) {
    std::vector<std::span<const uint8_t>> spans;
    spans.reserve(messages.size());
    for (const auto& m : messages) spans.emplace_back(m);
    return spans;
}

}  // namespace brelin
