// Every parser of the fixed-layout messages and the host's receive dispatch, fed one arbitrary
// data-channel message per input.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "FuzzQuiet.h"
#include "transport/HostMessageDispatcher.h"
#include "transport/WireProtocol.h"

using namespace brelin;

namespace {

struct Sink : HostMessageHandler {
    uint64_t sum = 0;
    void InjectInput(const InputEvent& e) override { sum += e.kind + e.x; }
    void MovePointer(int32_t x, int32_t y) override { sum += static_cast<uint32_t>(x + y); }
    void SendPong(std::vector<uint8_t> m) override { sum += m.size(); }
    void ApplyTransportFeedback(std::span<const uint8_t> p) override { sum += p.size(); }
};

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> message(data, size);
    auto view = SplitMessage(message);
    if (view) {
        const auto p = view->payload;
        if (auto c = ParseCursorUpdate(p)) Check(c->shape.size() == p.size() - kCursorUpdatePacketSize);
        if (auto e = ParseInputEvent(p)) Check(p.size() >= kInputEventSize);
        if (auto ping = ParsePing(p)) Check(ping->hasRtt == (p.size() >= 16));
        if (auto pong = ParsePong(p)) Check(p.size() >= 16);
        if (auto hello = ParseHello(p)) {
            // What the builder makes of the parsed fields reads back the same.
            auto again = BuildHello(*hello);
            auto back = ParseHello(std::span<const uint8_t>(again).subspan(kMessageHeaderSize));
            Check(back && back->capabilities == hello->capabilities && back->screenHeight == hello->screenHeight);
        }
        if (auto move = ParsePointerMove(p)) Check(p.size() == kPointerMovePayloadSize);
        (void)ParseKeyframeRequest(p);
        if (auto vf = ParseVideoFrame(p)) Check(vf->accessUnit.size() == p.size() - kVideoFrameHeaderSize);
        ByteReader r(p);
        while (r.ok() && r.remaining() > 0) (void)ReadMoveRect(r);
    }

    static Sink sink;
    static std::atomic<bool> streaming{true};
    HostReceiveState state;
    HostMessageDispatcher dispatcher(sink, streaming, state);
    dispatcher.HandleIncomingMessage(message);
    return 0;
}
