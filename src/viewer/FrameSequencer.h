#pragma once

// Orders the lossless layer's pieces (one batch header and its cells per host frame, arriving
// interleaved and with gaps on an unordered channel) into whole frames, handed over strictly in
// ascending frame order. A frame is handed over as soon as it is complete and follows the one
// delivered before it; one that cannot become ready goes anyway once it has waited the timeout,
// so a lost message delays the picture by at most that long. Frame numbers compare modulo 2^32
// (a frame is newer when it lies less than 2^31 ahead), so the order goes on across
// 0xFFFFFFFF -> 0. Takes no lock: the owner serialises every call and the delivery callback runs
// inside them.

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "base/Sequence.h"
#include "codec/TavrelMessages.h"

namespace brelin {

constexpr uint64_t kFrameSequencerTimeoutUs = 25000;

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
        Flush(nowUs);
    }

    void Flush(uint64_t nowUs) {
        while (!pending_.empty()) {
            auto it = pending_.begin();
            Frame& f = it->second;
            bool inOrder = f.headerPresent && f.header.previousFrame == lastDelivered_;
            bool complete = f.headerPresent && f.tiles.size() >= f.header.cellCount;
            if (!(inOrder && complete) && nowUs - f.firstArrivalUs < timeoutUs_) return;
            lastDelivered_ = f.frameNumber;
            lastDeliveredKey_ = it->first;
            // The entry leaves the map before the callback so that a callback adding pieces
            // of later frames cannot disturb the frame it is being handed.
            Frame frame = std::move(f);
            pending_.erase(it);
            if (onDeliver_) onDeliver_(frame);
        }
    }

    uint32_t lastDelivered() const { return lastDelivered_; }
    size_t pendingFrames() const { return pending_.size(); }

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
};

}  // namespace brelin
