#include "transport/HostMessageDispatcher.h"

#include <exception>
#include <sstream>

#include "base/Clock.h"
#include "base/Log.h"
#include "transport/WireProtocol.h"

namespace brelin {

bool PointerSequenceGate::Accept(uint32_t sequence) {
    uint32_t last = last_.load(std::memory_order_acquire);
    for (;;) {
        bool newer = last == 0 || static_cast<int32_t>(sequence - last) > 0;
        if (!newer) return false;
        // On contention another thread accepted a number first: re-check against it.
        if (last_.compare_exchange_weak(last, sequence, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return true;
        }
    }
}

HostMessageDispatcher::HostMessageDispatcher(HostMessageHandler& handler, const std::atomic<bool>& streaming,
                                             HostReceiveState& state, std::string logTag)
    : handler_(handler), streaming_(streaming), state_(state), tag_(std::move(logTag)) {}

void HostMessageDispatcher::HandleIncomingMessage(std::span<const uint8_t> message) {
    try {
        Dispatch(message);
    } catch (const std::exception& e) {
        std::ostringstream os;
        os << "Exception in HandleIncomingMessage: " << e.what();
        exceptionLog_.Log(Warn, tag_, os.str());
    } catch (...) {
        exceptionLog_.Log(Warn, tag_, "Unknown exception in HandleIncomingMessage.");
    }
}

void HostMessageDispatcher::Dispatch(std::span<const uint8_t> message) {
    auto view = SplitMessage(message);
    if (!view) return;
    const auto payload = view->payload;

    switch (static_cast<MessageType>(view->type)) {
        case MessageType::InputEvent: {
            if (!streaming_.load(std::memory_order_acquire)) return;
            auto event = ParseInputEvent(payload);
            if (!event) return;
            std::ostringstream os;
            os << "Injected InputEvent type=" << static_cast<int>(event->kind) << " at (" << event->x << ", "
               << event->y << ")";
            Log(Debug, tag_, os.str());
            handler_.InjectInput(*event);
            return;
        }
        case MessageType::Ping: {
            auto ping = ParsePing(payload);
            if (!ping) return;
            if (ping->hasRtt) state_.viewerRttUs.store(ping->smoothedRttUs, std::memory_order_release);
            handler_.SendPong(BuildPong(ping->sentUs, SteadyMicros()));
            return;
        }
        case MessageType::ResyncRequest:
            resyncLog_.Log(Info, tag_, "Received ResyncRequest from viewer \xE2\x80\x94 scheduling full keyframe.");
            state_.resyncRequested.store(true, std::memory_order_release);
            return;
        case MessageType::Hello: {
            auto hello = ParseHello(payload);
            if (!hello) return;
            std::ostringstream os;
            if (hello->version == kProtocolVersion) {
                state_.viewerCapabilities.store(hello->capabilities, std::memory_order_release);
                os << "Viewer Hello: protocol v" << hello->version << ", caps=0x" << std::hex << hello->capabilities;
                helloLog_.Log(Info, tag_, os.str());
            } else {
                os << "Viewer protocol version " << hello->version << " != host " << kProtocolVersion
                   << "; the viewer will disconnect.";
                helloLog_.Log(Error, tag_, os.str());
            }
            return;
        }
        case MessageType::TransportFeedback:
            handler_.ApplyTransportFeedback(payload);
            return;
        case MessageType::PointerMove: {
            if (!streaming_.load(std::memory_order_acquire)) return;
            auto move = ParsePointerMove(payload);
            if (!move) return;
            if (!state_.pointerSequence.Accept(move->sequence)) return;
            handler_.MovePointer(move->x, move->y);
            return;
        }
        case MessageType::KeyframeRequest: {
            auto frame = ParseKeyframeRequest(payload);
            if (!frame) return;
            // The frame number is published before the flag, so a loop that sees the flag reads it.
            state_.requestedFrame.store(*frame, std::memory_order_release);
            state_.keyframeRequested.store(true, std::memory_order_release);
            return;
        }
        default:
            return;
    }
}

}  // namespace brelin
