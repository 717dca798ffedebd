#pragma once

// The host's side of video transport: one encoded video frame payload becomes numbered
// VideoFragment messages, optionally followed by XorParity or RsParity messages chosen by the
// measured loss rate. The message headers are parsed here too, for the viewer's reassembly.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace brelin {

constexpr size_t kFragmentSliceBytes = 1078;     // slice of every fragment but the last
constexpr size_t kMaxReceivedSliceBytes = 1080;  // what a viewer accepts
constexpr size_t kMaxFragmentsPerFrame = 4096;
constexpr size_t kVideoFragmentHeaderSize = 13;                       // payload bytes before the slice
constexpr size_t kXorParityHeaderSize = 15;                           // payload bytes before the parity bytes
constexpr size_t kRsParityHeaderSize = 15;                            // payload bytes before the shard
constexpr size_t kFragmentPrefixSize = 5 + kVideoFragmentHeaderSize;  // message bytes before the slice
constexpr unsigned kMaxXorGroup = 32;
constexpr unsigned kMaxRsParity = 4;

// Frame flags carried by every fragment.
constexpr uint8_t kFrameFlagIdr = 0x01;          // the frame contains an IDR picture
constexpr uint8_t kFrameFlagLtrRecovery = 0x02;  // predicts from a long-term reference
constexpr uint8_t kFrameFlagLtrStored = 0x04;    // the encoder stored it in a long-term slot

// ---- Message headers ---------------------------------------------------------------------------

struct VideoFragmentHeader {
    uint32_t sequence = 0;
    uint32_t frameNumber = 0;
    uint16_t index = 0;
    uint16_t count = 0;
    uint8_t flags = 0;
    std::span<const uint8_t> slice;
};

struct XorParityHeader {
    uint32_t sequence = 0;
    uint32_t frameNumber = 0;
    uint16_t first = 0;
    uint16_t count = 0;
    uint8_t k = 0;
    uint16_t lengths = 0;  // XOR of the covered slices' lengths
    std::span<const uint8_t> parity;
};

struct RsParityHeader {
    uint32_t sequence = 0;
    uint32_t frameNumber = 0;
    uint16_t first = 0;
    uint16_t count = 0;
    uint8_t k = 0;
    uint8_t m = 0;
    uint8_t j = 0;
    std::span<const uint8_t> shard;
};

// Payload parsers: the header fits and the fragment count is 1..4096 (and, for a fragment, the
// index is below it). Range checks on the rest belong to the receiver.
std::optional<VideoFragmentHeader> ParseVideoFragment(std::span<const uint8_t> payload);
std::optional<XorParityHeader> ParseXorParity(std::span<const uint8_t> payload);
std::optional<RsParityHeader> ParseRsParity(std::span<const uint8_t> payload);

// ---- Buffers -----------------------------------------------------------------------------------

// Recycled message buffers, so steady streaming does not allocate per fragment. Bounded: at most
// 1024 buffers are kept, and only those of capacity up to 4096 bytes. Thread-safe.
class FragmentBufferPool {
public:
    static constexpr size_t kMaxBuffers = 1024;
    static constexpr size_t kMaxCapacity = 4096;

    // An empty buffer, recycled when one is available (the most recently returned first).
    std::vector<uint8_t> Take();
    void Return(std::vector<uint8_t>&& buffer);
    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<uint8_t>> free_;
};

// ---- Fragmentation and parity (host) -------------------------------------------------------------

// VideoFragment messages for one frame payload, numbered firstSequence, firstSequence + 1, ...
// Empty when the payload is empty or needs more than 4096 fragments: the frame is not sent.
std::vector<std::vector<uint8_t>> FragmentVideoFrame(std::span<const uint8_t> payload, uint32_t frameNumber,
                                                     uint8_t flags, uint32_t firstSequence,
                                                     FragmentBufferPool* pool = nullptr);

// XorParity messages, one per group of k consecutive fragments (the last group may be shorter),
// numbered from firstSequence. fragments are the frame's complete VideoFragment messages in index
// order. Empty (no parity for the frame) when k is not 1..32 or the fragments are not one whole
// frame's well-formed messages.
std::vector<std::vector<uint8_t>> BuildXorParity(std::span<const std::span<const uint8_t>> fragments, unsigned k,
                                                 uint32_t firstSequence, FragmentBufferPool* pool = nullptr);

// RsParity messages, m per group of k fragments in shard order, numbered from firstSequence.
// Empty when k is 0, m is not 1..4, k + m >= 256, or the fragments are not well-formed.
std::vector<std::vector<uint8_t>> BuildRsParity(std::span<const std::span<const uint8_t>> fragments, unsigned k,
                                                unsigned m, uint32_t firstSequence, FragmentBufferPool* pool = nullptr);

// ---- Parity selection ----------------------------------------------------------------------------

enum class ParityScheme { None, Xor, ReedSolomon };

struct ParityChoice {
    ParityScheme scheme = ParityScheme::None;
    unsigned k = 0;
    unsigned m = 0;  // Reed-Solomon only
};

// The protection for the next frame from the loss rate in percent, the round-trip time and the
// capability bits of the viewer's Hello.
ParityChoice SelectParity(double lossPercent, uint64_t rttUs, uint32_t viewerCapabilities);

// The parity messages of a choice (empty for None).
std::vector<std::vector<uint8_t>> BuildParity(const ParityChoice& choice,
                                              std::span<const std::span<const uint8_t>> fragments,
                                              uint32_t firstSequence, FragmentBufferPool* pool = nullptr);

// Views of a list of messages, for the parity builders.
std::vector<std::span<const uint8_t>> MessageSpans(const std::vector<std::vector<uint8_t>>& messages);

}  // namespace brelin
