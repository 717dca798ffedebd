#pragma once

// The host's receive rules: every binary message of the "video", "input" and "pointer" channels
// goes through one dispatcher, the type byte alone choosing the handler. The session wires its
// side effects (injection, Pong sending, feedback application) through HostMessageHandler; the
// flags the capture loop reads live in HostReceiveState.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/LogLimiter.h"
#include "transport/WireTypes.h"

namespace brelin {

// Accepts a PointerMove number when it is newer than the last accepted one (signed 32-bit
// difference, so the counter may wrap) or when none was accepted yet. Safe to call from
// several callback threads at once.
class PointerSequenceGate {
public:
    bool Accept(uint32_t sequence);
    uint32_t last() const { return last_.load(std::memory_order_acquire); }

private:
    std::atomic<uint32_t> last_{0};
};

// Values the receive path writes and the capture loop reads.
struct HostReceiveState {
    std::atomic<uint32_t> viewerCapabilities{0};  // 0 until the viewer's Hello
    std::atomic<uint64_t> viewerRttUs{0};         // from the viewer's Ping, 0 before one
    std::atomic<bool> resyncRequested{false};
    std::atomic<bool> keyframeRequested{false};
    std::atomic<uint32_t> requestedFrame{0};  // last frame the viewer decoded, from KeyframeRequest
    PointerSequenceGate pointerSequence;
};

// The session's side of the dispatch. Every method runs on the data-channel callback thread that
// delivered the message; empty defaults let a test or a partial session leave some out.
class HostMessageHandler {
public:
    virtual ~HostMessageHandler() = default;
    virtual void InjectInput(const InputEvent& event) { (void)event; }
    virtual void MovePointer(int32_t x, int32_t y) {
        (void)x;
        (void)y;
    }
    // A complete Pong for the "input" channel; the session sends it under its send lock.
    virtual void SendPong(std::vector<uint8_t> message) { (void)message; }
    // The payload of a TransportFeedback message; validated and applied under the feedback lock.
    virtual void ApplyTransportFeedback(std::span<const uint8_t> payload) { (void)payload; }
};

class HostMessageDispatcher {
public:
    HostMessageDispatcher(HostMessageHandler& handler, const std::atomic<bool>& streaming, HostReceiveState& state,
                          std::string logTag = "HostSession");

    // One whole data-channel message, header included. Never throws: an exception from a
    // handler is logged and the message dropped.
    void HandleIncomingMessage(std::span<const uint8_t> message);

private:
    void Dispatch(std::span<const uint8_t> message);

    HostMessageHandler& handler_;
    const std::atomic<bool>& streaming_;
    HostReceiveState& state_;
    std::string tag_;
    // A viewer can send these with every message: the lines they cause keep a bounded rate.
    LogLimiter exceptionLog_{"Exception in HandleIncomingMessage"};
    LogLimiter resyncLog_{"Received ResyncRequest"};
    LogLimiter helloLog_{"Viewer Hello"};
};

}  // namespace brelin
