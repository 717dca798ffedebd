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

struct ReassemblyFrame {
    uint16_t count = 0;                       // fragments of the frame
    std::vector<std::vector<uint8_t>> slots;  // one per fragment, empty until filled
    uint16_t filled = 0;
    uint8_t flags = 0;  // from the latest data fragment; 0 when rebuilt from parity alone
    uint64_t createdUs = 0;
    uint64_t completedUs = 0;                      // valid once complete()
    std::map<uint16_t, XorGroupRecord> xorGroups;  // by first index
    std::map<uint16_t, RsGroupRecord> rsGroups;    // by first index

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

private:
    bool IsStale(uint32_t frameNumber) const;
    ReassemblyFrame& FindOrCreate(uint32_t frameNumber, uint16_t count, uint64_t nowUs);
    void RecoverFrame(ReassemblyFrame& frame, uint64_t nowUs);
    void RecoverXor(ReassemblyFrame& frame, uint16_t first, const XorGroupRecord& group, uint64_t nowUs);
    void RecoverRs(ReassemblyFrame& frame, uint16_t first, const RsGroupRecord& group, uint64_t nowUs);
    void StoreRebuilt(ReassemblyFrame& frame, size_t index, std::vector<uint8_t>&& slice, uint64_t nowUs);
    void FinishArrival(const DeliveryHook& deliver);
    void LogRebuiltAfterParity();

    std::string tag_;
    std::map<uint32_t, ReassemblyFrame> frames_;
    uint32_t lastHandedOn_ = 0;
    bool started_ = false;
    uint64_t rebuilt_ = 0;
    uint64_t rebuiltAfterLastParity_ = 0;
};

}  // namespace brelin
