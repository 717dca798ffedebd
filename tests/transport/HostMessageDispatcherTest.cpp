#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "support/TestSupport.h"
#include "transport/HostMessageDispatcher.h"
#include "transport/WireProtocol.h"

using namespace brelin;

namespace {

struct RecordingHandler : HostMessageHandler {
    std::vector<InputEvent> inputs;
    std::vector<std::pair<int32_t, int32_t>> moves;
    std::vector<std::vector<uint8_t>> pongs;
    std::vector<std::vector<uint8_t>> feedback;
    bool throwOnInput = false;

    void InjectInput(const InputEvent& e) override {
        if (throwOnInput) throw std::runtime_error("injector gone");
        inputs.push_back(e);
    }
    void MovePointer(int32_t x, int32_t y) override { moves.emplace_back(x, y); }
    void SendPong(std::vector<uint8_t> m) override { pongs.push_back(std::move(m)); }
    void ApplyTransportFeedback(std::span<const uint8_t> p) override { feedback.emplace_back(p.begin(), p.end()); }
    size_t calls() const { return inputs.size() + moves.size() + pongs.size() + feedback.size(); }
};

class DispatcherTest : public ::testing::Test {
protected:
    // Dispatches and returns the log lines it produced, as "level|tag|message" joined by newlines.
    std::string Handle(const std::vector<uint8_t>& message) {
        orlith::test::LogCapture capture;
        dispatcher.HandleIncomingMessage(message);
        std::string out;
        for (const auto& line : capture.lines()) out += line + "\n";
        return out;
    }
    static std::vector<uint8_t> Resized(std::vector<uint8_t> m, size_t size) {
        m.resize(size, 0xEE);
        return m;
    }

    RecordingHandler handler;
    std::atomic<bool> streaming{true};
    HostReceiveState state;
    HostMessageDispatcher dispatcher{handler, streaming, state};
};

InputEvent MouseAt(int32_t x, int32_t y) {
    InputEvent e;
    e.kind = 1;
    e.x = x;
    e.y = y;
    return e;
}

}  // namespace

TEST_F(DispatcherTest, InputEventNeedsStreamingAndTwentyFivebytes) {
    auto message = BuildInputEvent(MouseAt(10, 20));
    streaming = false;
    Handle(message);
    EXPECT_TRUE(handler.inputs.empty());

    streaming = true;
    Handle(Resized(message, 24));
    EXPECT_TRUE(handler.inputs.empty());

    std::string log = Handle(Resized(message, 30));  // extra bytes are ignored
    ASSERT_EQ(handler.inputs.size(), 1u);
    EXPECT_EQ(handler.inputs[0].x, 10);
    EXPECT_NE(log.find("0|HostSession|Injected InputEvent type=1 at (10, 20)"), std::string::npos) << log;
}

TEST_F(DispatcherTest, PingIsAnsweredAndOnlyAFullPingSetsTheRoundTripTime) {
    state.viewerRttUs = 777;
    auto ping = BuildPing(0x1122334455667788ull, 31'000);
    Handle(Resized(ping, 12));
    EXPECT_TRUE(handler.pongs.empty());

    for (size_t size = 13; size <= 20; ++size) {
        const uint64_t before = SteadyMicros();
        Handle(Resized(ping, size));
        const uint64_t after = SteadyMicros();
        ASSERT_EQ(handler.pongs.size(), size - 12);
        auto pong = ParsePong(std::span<const uint8_t>(handler.pongs.back()).subspan(5));
        ASSERT_TRUE(pong);
        EXPECT_EQ(handler.pongs.back()[0], 5);
        EXPECT_EQ(pong->echoedUs, 0x1122334455667788ull);
        EXPECT_GE(pong->hostUs, before);
        EXPECT_LE(pong->hostUs, after);
        EXPECT_EQ(state.viewerRttUs.load(), 777u) << size;
    }
    Handle(ping);
    EXPECT_EQ(state.viewerRttUs.load(), 31'000u);
}

TEST_F(DispatcherTest, ResyncRequestSetsTheFlagAndLogs) {
    std::string log = Handle(BuildResyncRequest());
    EXPECT_TRUE(state.resyncRequested.load());
    EXPECT_NE(log.find("1|HostSession|Received ResyncRequest from viewer \xE2\x80\x94 scheduling full keyframe."),
              std::string::npos)
        << log;
}

TEST_F(DispatcherTest, HelloStoresCapabilitiesOnlyForVersionThree) {
    auto hello = BuildHello({3, 0x7f, 0, 0});
    EXPECT_EQ(Handle(Resized(hello, 5 + 12)), "");  // too short: ignored without a log
    EXPECT_EQ(state.viewerCapabilities.load(), 0u);

    std::string log = Handle(hello);
    EXPECT_EQ(state.viewerCapabilities.load(), 0x7fu);
    EXPECT_NE(log.find("1|HostSession|Viewer Hello: protocol v3, caps=0x7f"), std::string::npos) << log;

    log = Handle(BuildHello({2, 0x07, 0, 0}));
    EXPECT_EQ(state.viewerCapabilities.load(), 0x7fu);
    EXPECT_NE(log.find("3|HostSession|Viewer protocol version 2 != host 3; the viewer will disconnect."),
              std::string::npos)
        << log;
}

// A viewer can send these with every message; the lines they cause keep a bounded rate (the
// first few, then about one line and one count per second), and the messages still take effect.
TEST_F(DispatcherTest, LinesAViewerCanCauseWithEveryMessageAreRateLimited) {
    handler.throwOnInput = true;
    orlith::test::LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) {
        state.resyncRequested.store(false);
        dispatcher.HandleIncomingMessage(BuildResyncRequest());
        ASSERT_TRUE(state.resyncRequested.load());
        dispatcher.HandleIncomingMessage(BuildHello({2, 0x07, 0, 0}));
        dispatcher.HandleIncomingMessage(BuildInputEvent(MouseAt(1, 2)));
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    size_t resync = 0, hello = 0, exception = 0;
    for (const auto& line : capture.lines()) {
        resync += line.find("Received ResyncRequest from viewer") != std::string::npos;
        hello += line.find("Viewer protocol version 2 != host 3") != std::string::npos;
        exception += line.find("Exception in HandleIncomingMessage: injector gone") != std::string::npos;
    }
    const size_t bound = 5 + 2 * (static_cast<size_t>(seconds) + 1);
    for (size_t n : {resync, hello, exception}) {
        EXPECT_GE(n, 5u);
        EXPECT_LE(n, bound);
    }
}

TEST_F(DispatcherTest, PointerMoveAcceptsOnlyNewerNumbersAcrossTheWrap) {
    struct Step {
        uint32_t sequence;
        bool accepted;
    };
    // 5 after 0xFFFFFFF0 is newer (signed difference 21); 0xFFFFFFF0 after 5 is older.
    const Step steps[] = {{0xFFFFFFF0u, true}, {5, true}, {0xFFFFFFF0u, false}, {5, false}, {4, false}, {6, true}};
    size_t expected = 0;
    for (const auto& s : steps) {
        Handle(BuildPointerMove(s.sequence, static_cast<int32_t>(s.sequence), 1));
        if (s.accepted) ++expected;
        ASSERT_EQ(handler.moves.size(), expected) << s.sequence;
    }
    EXPECT_EQ(state.pointerSequence.last(), 6u);

    // Exactly 17 bytes, and only while streaming.
    Handle(Resized(BuildPointerMove(7, 0, 0), 16));
    Handle(Resized(BuildPointerMove(8, 0, 0), 18));
    streaming = false;
    Handle(BuildPointerMove(9, 0, 0));
    EXPECT_EQ(handler.moves.size(), expected);
    EXPECT_EQ(state.pointerSequence.last(), 6u);
}

TEST(PointerSequenceGate, ConcurrentAcceptsKeepTheHighestNumber) {
    // Without the compare-and-exchange a slower thread could overwrite a newer number with an older one.
    PointerSequenceGate gate;
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kPerThread = 20000;
    std::vector<std::thread> threads;
    std::atomic<bool> maxAccepted{false};
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 1; i <= kPerThread; ++i) {
                const uint32_t seq = i * kThreads + t;
                if (gate.Accept(seq) && seq == kPerThread * kThreads + kThreads - 1) maxAccepted = true;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(gate.last(), kPerThread * kThreads + kThreads - 1);
    EXPECT_TRUE(maxAccepted.load());
}

TEST_F(DispatcherTest, KeyframeRequestStoresTheFrameAndSetsTheFlag) {
    Handle(Resized(BuildKeyframeRequest(41), 8));
    EXPECT_FALSE(state.keyframeRequested.load());
    Handle(BuildKeyframeRequest(41));
    EXPECT_TRUE(state.keyframeRequested.load());
    EXPECT_EQ(state.requestedFrame.load(), 41u);
}

TEST_F(DispatcherTest, TransportFeedbackPayloadReachesTheSession) {
    std::vector<uint8_t> payload(16, 0);
    Handle(BuildMessage(MessageType::TransportFeedback, payload));
    ASSERT_EQ(handler.feedback.size(), 1u);
    EXPECT_EQ(handler.feedback[0], payload);
}

TEST_F(DispatcherTest, OtherTypesAndShortMessagesAreIgnored) {
    std::vector<uint8_t> body(64, 0x11);
    for (int type : {0, 1, 2, 5, 6, 11, 12, 13, 14, 16, 17, 255}) {
        EXPECT_EQ(Handle(BuildMessage(static_cast<MessageType>(type), body)), "") << type;
    }
    EXPECT_EQ(Handle({4, 0, 0, 0}), "");
    EXPECT_EQ(handler.calls(), 0u);
    EXPECT_FALSE(state.resyncRequested.load());
    EXPECT_FALSE(state.keyframeRequested.load());
}

TEST_F(DispatcherTest, AnExceptionInAHandlerIsLoggedAndDropped) {
    handler.throwOnInput = true;
    std::string log = Handle(BuildInputEvent(MouseAt(1, 1)));
    EXPECT_NE(log.find("2|HostSession|Exception in HandleIncomingMessage: injector gone"), std::string::npos) << log;
    handler.throwOnInput = false;
    Handle(BuildInputEvent(MouseAt(2, 2)));
    EXPECT_EQ(handler.inputs.size(), 1u);
}
