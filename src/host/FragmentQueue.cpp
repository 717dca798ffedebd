#include "host/FragmentQueue.h"

namespace brelin {

FragmentQueue::DrainResult FragmentQueue::Drain(Pacer& pacer, const SendFn& send) {
    DrainResult result;
    while (!queue_.empty() && pacer.Available(PacerClass::Media) > 0) {
        const QueuedMessage& head = queue_.front();
        bool sent = false;
        try {
            sent = head.message && send(head);
        } catch (...) {
            sent = false;
        }
        if (!sent) {
            result.lostHead = head.sequence;
            result.dropped = queue_.size();
            queue_.clear();
            break;
        }
        const size_t size = head.message->size();
        pacer.Consume(double(size));
        result.bytes += size;
        ++result.sent;
        queue_.pop_front();
    }
    return result;
}

}  // namespace brelin
