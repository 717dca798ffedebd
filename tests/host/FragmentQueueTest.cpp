// The paced sender of queued video messages, fed with the fragments and parity of real frames.
#include <gtest/gtest.h>

#include <stdexcept>

#include "host/CongestionController.h"
#include "host/FragmentQueue.h"
#include "transport/VideoFragments.h"

namespace brelin {
namespace {

std::vector<QueuedMessage> FramesOfFragments(uint32_t firstSequence, size_t payloadBytes, bool parity) {
    std::vector<uint8_t> payload(payloadBytes);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
    auto fragments = FragmentVideoFrame(payload, 1, kFrameFlagIdr, firstSequence);
    std::vector<QueuedMessage> out;
    uint32_t sequence = firstSequence;
    for (auto& f : fragments) out.push_back({sequence++, std::make_shared<const std::vector<uint8_t>>(std::move(f))});
    if (parity) {
        std::vector<std::vector<uint8_t>> raw;
        for (const auto& q : out) raw.push_back(*q.message);
        auto xor4 = BuildXorParity(MessageSpans(raw), 4, sequence);
        for (auto& p : xor4) out.push_back({sequence++, std::make_shared<const std::vector<uint8_t>>(std::move(p))});
    }
    return out;
}

TEST(FragmentQueueTest, DrainsInOrderWhileThePacerAllowsAndRecordsEachMessage) {
    FragmentQueue queue;
    CongestionController congestion;
    Pacer pacer;
    pacer.SetRate(1'000'000, 1);  // burst limit 6250 bytes
    pacer.Refill(1'000'000);
    const auto messages = FramesOfFragments(1, 20'000, true);  // 19 fragments + 5 parity
    ASSERT_EQ(messages.size(), 24u);
    for (const auto& m : messages) queue.Push(m);

    std::vector<uint32_t> sent;
    auto send = [&](const QueuedMessage& m) {
        return congestion.SendAndRecord(m.sequence, kNoCell, uint32_t(m.message->size()), 1'000'000, [&] {
            sent.push_back(m.sequence);
            return true;
        });
    };
    // The budget lets a few through and goes negative with the last one.
    auto first = queue.Drain(pacer, send);
    EXPECT_FALSE(first.lostHead);
    EXPECT_GE(first.sent, 5u);
    EXPECT_LT(first.sent, messages.size());
    EXPECT_LE(pacer.Available(PacerClass::Media), 0);
    EXPECT_EQ(queue.Size(), messages.size() - first.sent);
    // Later passes refill the budget and send the rest, in queue order.
    for (uint64_t t = 1'005'000; !queue.Empty() && t < 2'000'000; t += 5000) {
        pacer.Refill(t);
        queue.Drain(pacer, send);
    }
    ASSERT_TRUE(queue.Empty());
    ASSERT_EQ(sent.size(), messages.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], messages[i].sequence);
    uint64_t bytes = 0;
    for (const auto& m : messages) bytes += m.message->size();
    EXPECT_EQ(congestion.InFlight(), bytes);
    // Nothing waits in the history as lost before its time-out.
    EXPECT_TRUE(congestion.ExpireAndTakeResults(1'500'000).lost.empty());
    EXPECT_EQ(congestion.ExpireAndTakeResults(2'100'000).lost.size(), messages.size());
}

TEST(FragmentQueueTest, AClosedChannelEmptiesTheQueueAndReportsItsHead) {
    for (bool throws : {false, true}) {
        FragmentQueue queue;
        Pacer pacer;
        pacer.Refill(0);
        for (const auto& m : FramesOfFragments(100, 5000, false)) queue.Push(m);
        int calls = 0;
        auto result = queue.Drain(pacer, [&](const QueuedMessage&) -> bool {
            if (++calls == 1) return true;
            if (throws) throw std::runtime_error("channel gone");
            return false;
        });
        EXPECT_EQ(result.sent, 1u);
        ASSERT_TRUE(result.lostHead);
        EXPECT_EQ(*result.lostHead, 101u);
        EXPECT_EQ(result.dropped, 4u);
        EXPECT_TRUE(queue.Empty());
    }
}

TEST(FragmentQueueTest, NothingIsSentWithoutBudget) {
    FragmentQueue queue;
    Pacer pacer;
    pacer.Refill(0);
    pacer.Consume(1e9);
    for (const auto& m : FramesOfFragments(1, 3000, false)) queue.Push(m);
    auto result = queue.Drain(pacer, [](const QueuedMessage&) { return true; });
    EXPECT_EQ(result.sent, 0u);
    EXPECT_EQ(queue.Size(), 3u);
}

}  // namespace
}  // namespace brelin
