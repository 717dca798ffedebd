#pragma once

// The viewer's reassembly store for the video layer: fragments and parity of the 16 most recent
// video frames, and the rebuild of lost fragments from XOR and Reed-Solomon parity. The store is
// not locked itself: the viewer session calls it under its video reassembly lock, and reports the
// sequence numbers the handlers return to transport feedback after releasing that lock.
//
// Which complete frame is decoded next is the viewer session's decision; it runs its delivery
// rules from the hook the arrival handlers call and takes frames out with HandOn.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/LogLimiter.h"

namespace brelin {

struct XorGroupRecord {
    uint8_t k = 0;
    uint16_t lengths = 0;
    std::vector<uint8_t> parity;
};

struct RsGroupRecord {
    uint8_t k = 0;
    uint8_t m = 0;
    size_t shardLength = 0;                    // c + 2
    std::vector<std::vector<uint8_t>> shards;  // m slots, empty until received
};

// Groups of one kind never overlap: a group announced over others replaces them (a host's groups
// are consecutive runs), so a fragment belongs to at most one XOR and one RS group. A group is kept
// only while it may still rebuild something: once tried with what it needs, it goes.
struct ReassemblyFrame {
    uint16_t count = 0;                       // fragments of the frame
    std::vector<std::vector<uint8_t>> slots;  // one per fragment, empty until filled
    uint16_t filled = 0;
    uint8_t flags = 0;  // from the latest data fragment; 0 when rebuilt from parity alone
    uint64_t createdUs = 0;
    uint64_t completedUs = 0;                      // valid once complete()
    std::map<uint16_t, XorGroupRecord> xorGroups;  // by first index
    std::map<uint16_t, RsGroupRecord> rsGroups;    // by first index
    size_t parityBytes = 0;                        // parity and shard bytes the groups hold
    size_t bytes = 0;                              // all this entry holds: slots, parity and a fixed cost per slot

    bool complete() const { return count > 0 && filled == count; }
};

// Per-arrival facts the store does not own.
struct ArrivalContext {
    bool videoPathReady = false;   // the viewer decodes the video layer
    bool hostScreenKnown = false;  // the host's Hello gave a nonzero width and height
    uint64_t nowUs = 0;            // arrival time, steady clock
};

struct ArrivalResult {
    bool report = false;  // pass sequence to transport feedback (after releasing the lock)
    uint32_t sequence = 0;
};

// A complete frame taken out of the store: its slots concatenated, one video frame payload.
struct HandedOnFrame {
    uint32_t frameNumber = 0;
    uint8_t flags = 0;
    std::vector<uint8_t> payload;
};

class VideoReassemblyStore {
public:
    static constexpr size_t kMaxFrames = 16;
    // Bytes the store holds at most after an arrival (the oldest frames go first); the largest
    // frame with full parity is under 9 MiB.
    static constexpr size_t kMaxStoreBytes = 32u << 20;
    // Accounting cost of one fragment slot beyond its bytes.
    static constexpr size_t kSlotOverhead = sizeof(std::vector<uint8_t>);
    // Parity a frame may hold: as many parity or shard payloads (of up to 1082 bytes) as it has
    // fragments, twice what the strongest protection a host chooses sends.
    static size_t MaxParityBytes(uint16_t count) { return size_t{count} * (1080 + 2); }
    // Runs after the store and recovery and before trimming, with the store in a consistent state.
    using DeliveryHook = std::function<void()>;

    explicit VideoReassemblyStore(std::string logTag = "ViewerSession");

    // Payload spans of VideoFragment, XorParity and RsParity messages.
    ArrivalResult OnFragment(std::span<const uint8_t> payload, const ArrivalContext& context,
                             const DeliveryHook& deliver = {});
    ArrivalResult OnXorParity(std::span<const uint8_t> payload, const ArrivalContext& context,
                              const DeliveryHook& deliver = {});
    ArrivalResult OnRsParity(std::span<const uint8_t> payload, const ArrivalContext& context,
                             const DeliveryHook& deliver = {});

    // Pending frames by number, complete or not.
    const std::map<uint32_t, ReassemblyFrame>& frames() const { return frames_; }
    const ReassemblyFrame* Find(uint32_t frameNumber) const;

    // Takes a complete frame out for decoding: it becomes the last handed on, and every pending
    // frame not newer than it (signed 32-bit difference) is dropped. Nothing when the frame is not
    // pending or not complete.
    std::optional<HandedOnFrame> HandOn(uint32_t frameNumber);

    bool started() const { return started_; }                // a frame was handed on
    uint32_t lastHandedOn() const { return lastHandedOn_; }  // valid once started()
    uint64_t rebuiltCount() const { return rebuilt_; }
    size_t bytesHeld() const { return bytes_; }  // the sum of the frames' bytes

private:
    bool IsStale(uint32_t frameNumber) const;
    ReassemblyFrame& FindOrCreate(uint32_t frameNumber, uint16_t count, uint64_t nowUs);
    void Fill(ReassemblyFrame& frame, size_t index, std::vector<uint8_t>&& slice);
    void AddParityBytes(ReassemblyFrame& frame, size_t added, size_t removed);
    // Removes the groups overlapping [first, first + k) except the one at first itself.
    template <typename Group>
    void EraseOverlapping(ReassemblyFrame& frame, std::map<uint16_t, Group>& groups, uint16_t first, size_t k);
    template <typename Group>
    void EraseGroup(ReassemblyFrame& frame, std::map<uint16_t, Group>& groups,
                    typename std::map<uint16_t, Group>::iterator it);
    // Tries the groups that cover the slots filled since (and by) the arrival, in turn: only what
    // the arrival touched is worked on, and every slot is filled once, so the work is bounded.
    void Recover(ReassemblyFrame& frame, std::vector<size_t> filledSlots, uint64_t nowUs);
    void TryXor(ReassemblyFrame& frame, std::map<uint16_t, XorGroupRecord>::iterator it, std::vector<size_t>& filled,
                uint64_t nowUs);
    void TryRs(ReassemblyFrame& frame, std::map<uint16_t, RsGroupRecord>::iterator it, std::vector<size_t>& filled,
               uint64_t nowUs);
    void StoreRebuilt(ReassemblyFrame& frame, size_t index, std::vector<uint8_t>&& slice, uint64_t nowUs,
                      std::vector<size_t>& filled);
    void EraseFrame(std::map<uint32_t, ReassemblyFrame>::iterator it);
    void FinishArrival(const DeliveryHook& deliver);
    void LogRebuiltAfterParity();

    std::string tag_;
    std::map<uint32_t, ReassemblyFrame> frames_;
    uint32_t lastHandedOn_ = 0;
    bool started_ = false;
    uint64_t rebuilt_ = 0;
    uint64_t rebuiltAfterLastParity_ = 0;
    size_t bytes_ = 0;
    // Lines that a host's traffic triggers: a hostile one must not fill the log.
    LogLimiter rebuiltLog_{"Video FEC rebuilt"};
    LogLimiter parityBudgetLog_{"Video parity over the frame's budget"};
    LogLimiter storeBudgetLog_{"Video reassembly over its memory budget"};
};

}  // namespace brelin
