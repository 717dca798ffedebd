#pragma once

// Orders the lossless layer's pieces (one batch header and its cells per host frame, arriving
// interleaved and with gaps on an unordered channel) into whole frames, handed over strictly in
// ascending frame order. A frame is handed over as soon as it is complete and follows the one
// delivered before it; one that cannot become ready goes anyway once it has waited the timeout,
// so a lost message delays the picture by at most that long. Frame numbers compare modulo 2^32
// (a frame is newer when it lies less than 2^31 ahead), so the order goes on across
// 0xFFFFFFFF -> 0. Takes no lock: the owner serialises every call and the delivery callback runs
// inside them.
//
// What waits is bounded: a host can keep the lowest pending frame young for ever by sending
// pieces of ever lower frame numbers (each still ahead of the last one delivered), and can send
// any number of cells for a frame that never completes, each a few bytes on the wire and a whole
// decoded tile here. Once the pending frames or their tiles exceed the limits, the oldest frames
// go out in order as if their wait were over; their late pieces are refused like any others.

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "base/Sequence.h"
#include "codec/TavrelMessages.h"

namespace brelin {

constexpr uint64_t kFrameSequencerTimeoutUs = 25000;
// Frames that may wait at once: a host sends a few dozen in a sequencer's wait at most.
constexpr size_t kFrameSequencerMaxFrames = 256;
// Tiles that may wait at once unless the owner sets its own limit: two frames of the largest
// desktop (8192 x 8192 in 64-pixel cells).
constexpr size_t kFrameSequencerMaxTiles = 2 * 128 * 128;

template <typename Tile>
class FrameSequencer {
public:
    struct Frame {
        uint32_t frameNumber = 0;
        bool headerPresent = false;
        TavrelBatchHeader header;  // meaningful only when present
        std::vector<Tile> tiles;   // arrival order
        uint64_t firstArrivalUs = 0;
    };
    using DeliveryCallback = std::function<void(Frame&)>;

    explicit FrameSequencer(DeliveryCallback onDeliver = {}, uint64_t timeoutUs = kFrameSequencerTimeoutUs)
        : onDeliver_(std::move(onDeliver)), timeoutUs_(timeoutUs) {}

    void SetDeliveryCallback(DeliveryCallback onDeliver) { onDeliver_ = std::move(onDeliver); }
    // The most frames and tiles that may wait at once (each at least 1).
    void SetLimits(size_t maxFrames, size_t maxTiles) {
        maxFrames_ = maxFrames > 0 ? maxFrames : 1;
        maxTiles_ = maxTiles > 0 ? maxTiles : 1;
    }

    // Whether pieces of the frame are still taken: it is newer than the last one delivered.
    bool Accepts(uint32_t frameNumber) const { return SequenceNewer(frameNumber, lastDelivered_); }

    void AddHeader(const TavrelBatchHeader& header, uint64_t nowUs) {
        if (!Accepts(header.frameNumber)) return;
        Frame& f = Entry(header.frameNumber, nowUs);
        f.header = header;
        f.headerPresent = true;
        Flush(nowUs);
    }

    void AddTile(uint32_t frameNumber, Tile tile, uint64_t nowUs) {
        if (!Accepts(frameNumber)) return;
        Entry(frameNumber, nowUs).tiles.push_back(std::move(tile));
        ++pendingTiles_;
        Flush(nowUs);
    }

    void Flush(uint64_t nowUs) {
        while (!pending_.empty()) {
            auto it = pending_.begin();
            Frame& f = it->second;
            bool inOrder = f.headerPresent && f.header.previousFrame == lastDelivered_;
            bool complete = f.headerPresent && f.tiles.size() >= f.header.cellCount;
            const bool overLimit = pending_.size() > maxFrames_ || pendingTiles_ > maxTiles_;
            // A flush may come with a time read before the frame's first piece arrived (the ticker
            // reads its clock, then waits for the lock the receive path holds): such a frame has
            // waited no time at all, where the unsigned difference would have wrapped to "timed out".
            const uint64_t waited = nowUs > f.firstArrivalUs ? nowUs - f.firstArrivalUs : 0;
            if (!(inOrder && complete) && !overLimit && waited < timeoutUs_) return;
            lastDelivered_ = f.frameNumber;
            lastDeliveredKey_ = it->first;
            // The entry leaves the map before the callback so that a callback adding pieces
            // of later frames cannot disturb the frame it is being handed.
            Frame frame = std::move(f);
            pending_.erase(it);
            pendingTiles_ -= frame.tiles.size();
            if (onDeliver_) onDeliver_(frame);
        }
    }

    uint32_t lastDelivered() const { return lastDelivered_; }
    size_t pendingFrames() const { return pending_.size(); }
    size_t pendingTiles() const { return pendingTiles_; }

private:
    // Pending frames are keyed by a 64-bit count that does not wrap: the last delivered frame's
    // key plus how far the frame lies ahead of it.
    Frame& Entry(uint32_t frameNumber, uint64_t nowUs) {
        const uint64_t key = lastDeliveredKey_ + SequenceDistance(frameNumber, lastDelivered_);
        auto [it, inserted] = pending_.try_emplace(key);
        if (inserted) {
            it->second.frameNumber = frameNumber;
            it->second.firstArrivalUs = nowUs;
        }
        return it->second;
    }

    DeliveryCallback onDeliver_;
    uint64_t timeoutUs_;
    uint32_t lastDelivered_ = 0;
    uint64_t lastDeliveredKey_ = 0;
    std::map<uint64_t, Frame> pending_;
    size_t pendingTiles_ = 0;
    size_t maxFrames_ = kFrameSequencerMaxFrames;
    size_t maxTiles_ = kFrameSequencerMaxTiles;
};

}  // namespace brelin
