#pragma once

// The video layer's outgoing messages (VideoFragment, XorParity, RsParity and retransmitted
// fragments), each numbered when it was queued, waiting for the pacer. The capture loop drains
// the queue on every pass before it admits lossless cells, so video never waits behind them.
//
// Not locked itself: the session's send lock guards the queue, its producers and its drain.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "host/Pacer.h"

namespace brelin {

struct QueuedMessage {
    uint32_t sequence = 0;
    // The whole message, shared with the video frame history that may retransmit it.
    std::shared_ptr<const std::vector<uint8_t>> message;
};

class FragmentQueue {
public:
    struct DrainResult {
        size_t sent = 0;
        uint64_t bytes = 0;
        // The channel was gone (or the send threw): the queue was emptied and this message, its
        // head at the time, is to be handled as lost.
        std::optional<uint32_t> lostHead;
        size_t dropped = 0;  // messages emptied out with it
    };
    // Sends one message (and records it in the sent-packet history); false when the channel is
    // missing or not open. May throw.
    using SendFn = std::function<bool(const QueuedMessage&)>;

    void Push(QueuedMessage message) { queue_.push_back(std::move(message)); }
    bool Empty() const { return queue_.empty(); }
    size_t Size() const { return queue_.size(); }
    void Clear() { queue_.clear(); }
    const QueuedMessage& Front() const { return queue_.front(); }

    // While messages wait and the pacer's class-3 budget is positive: send the head, consume its
    // size and remove it. A failed or throwing send empties the queue.
    DrainResult Drain(Pacer& pacer, const SendFn& send);

private:
    std::deque<QueuedMessage> queue_;
};

}  // namespace brelin
