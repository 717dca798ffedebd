#pragma once

// Orders the lossless layer's pieces (one batch header and its cells per host frame, arriving
// interleaved and with gaps on an unordered channel) into whole frames, handed over strictly in
// ascending frame order. A frame is handed over as soon as it is complete and follows the one
// delivered before it; one that cannot become ready goes anyway once it has waited the timeout,
// so a lost message delays the picture by at most that long. Takes no lock: the owner
// serialises every call and the delivery callback runs inside them.

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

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

    void AddHeader(const TavrelBatchHeader& header, uint64_t nowUs) {
        if (header.frameNumber <= lastDelivered_) return;
        Frame& f = Entry(header.frameNumber, nowUs);
        f.header = header;
        f.headerPresent = true;
        Flush(nowUs);
    }

    void AddTile(uint32_t frameNumber, Tile tile, uint64_t nowUs) {
        if (frameNumber <= lastDelivered_) return;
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
            lastDelivered_ = it->first;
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
    Frame& Entry(uint32_t frameNumber, uint64_t nowUs) {
        auto [it, inserted] = pending_.try_emplace(frameNumber);
        if (inserted) {
            it->second.frameNumber = frameNumber;
            it->second.firstArrivalUs = nowUs;
        }
        return it->second;
    }

    DeliveryCallback onDeliver_;
    uint64_t timeoutUs_;
    uint32_t lastDelivered_ = 0;
    std::map<uint32_t, Frame> pending_;
};

}  // namespace brelin
