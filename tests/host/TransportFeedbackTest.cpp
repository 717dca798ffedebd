#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "host/CongestionController.h"
#include "support/TestSupport.h"
#include "transport/TransportFeedback.h"
#include "transport/WireTypes.h"

using namespace brelin;

namespace {

// A raw payload with the given header fields, status bytes and deltas.
std::vector<uint8_t> RawPayload(uint32_t base, uint16_t n, uint16_t d, uint64_t ref, std::vector<uint8_t> bits,
                                std::vector<int16_t> deltas, size_t extra = 0) {
    ByteWriter w;
    w.u32(base).u16(n).u16(d).u64(ref).bytes(bits);
    for (int16_t x : deltas) w.i16(x);
    w.zeros(extra);
    return w.take();
}

std::vector<uint8_t> DropLast(std::vector<uint8_t> v) {
    v.pop_back();
    return v;
}

std::span<const uint8_t> PayloadOf(const std::vector<uint8_t>& message) {
    return std::span<const uint8_t>(message).subspan(kMessageHeaderSize);
}

}  // namespace

TEST(TransportFeedback, BuildsTheLayoutAndParsesItBackWithRebuiltArrivals) {
    TransportFeedbackReport rep;
    rep.base = 0xFFFFFFFE;  // the status bits cross the 32-bit wrap
    rep.statusCount = 10;
    rep.referenceTime = 1'000'000;
    rep.received = {1, 0, 1, 1, 0, 0, 0, 0, 0, 1};
    rep.deltas = {0, 4, -2, 32767};
    auto msg = BuildTransportFeedback(rep);
    ASSERT_EQ(msg.size(), kMessageHeaderSize + 16 + 2 + 8);
    EXPECT_EQ(msg[0], static_cast<uint8_t>(MessageType::TransportFeedback));
    EXPECT_EQ(LoadU32(&msg[1]), 26u);
    EXPECT_EQ(LoadU32(&msg[5]), 0xFFFFFFFEu);
    EXPECT_EQ(LoadU16(&msg[9]), 10u);
    EXPECT_EQ(LoadU16(&msg[11]), 4u);
    EXPECT_EQ(LoadU64(&msg[13]), 1'000'000u);
    EXPECT_EQ(msg[21], 0b00001101);                          // bits 0, 2, 3
    EXPECT_EQ(msg[22], 0b00000010);                          // bit 9
    EXPECT_EQ(static_cast<int16_t>(LoadU16(&msg[27])), -2);  // third delta

    auto parsed = ParseTransportFeedback(PayloadOf(msg));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->base, rep.base);
    EXPECT_EQ(parsed->statusCount, 10);
    EXPECT_EQ(parsed->received, rep.received);
    EXPECT_EQ(parsed->deltas, rep.deltas);
    const std::vector<uint64_t> arrivals = {1'000'000, 0, 1'001'000, 1'000'500, 0,
                                            0,         0, 0,         0,         1'000'500 + 250ull * 32767};
    EXPECT_EQ(parsed->arrivalTimes, arrivals);
}

TEST(TransportFeedback, ArrivalBeforeTheClockZeroIsPinnedToOne) {
    auto payload = RawPayload(1, 2, 2, 100, {0x03}, {0, -1});
    auto parsed = DecodeTransportFeedback(payload);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->arrivalTimes[0], 100u);
    EXPECT_EQ(parsed->arrivalTimes[1], 1u);
}

TEST(TransportFeedback, BuilderRefusesAnInconsistentReport) {
    TransportFeedbackReport rep;
    rep.statusCount = 3;
    rep.received = {1, 1, 0};
    rep.deltas = {0};  // two received, one delta
    EXPECT_TRUE(BuildTransportFeedback(rep).empty());
    rep.deltas = {0, 1};
    rep.received.pop_back();  // flags do not cover N
    EXPECT_TRUE(BuildTransportFeedback(rep).empty());
}

TEST(TransportFeedback, ValidationRejectsAndLogsOnlyMalformedReports) {
    std::vector<uint8_t> bits4097(513, 0);
    struct Case {
        const char* what;
        std::vector<uint8_t> payload;
        bool valid;
    } cases[] = {
        {"empty report", RawPayload(7, 0, 0, 5, {}, {}), true},
        {"one received", RawPayload(7, 3, 1, 5, {0x04}, {0}), true},
        {"bits beyond N are not counted", RawPayload(7, 3, 1, 5, {0xF4}, {0}), true},
        {"15 bytes", std::vector<uint8_t>(15, 0), false},
        {"N 4097 with a consistent length", RawPayload(1, 4097, 0, 0, bits4097, {}), false},
        {"D above N", RawPayload(1, 1, 2, 0, {0x01}, {0, 0}), false},
        {"one byte too long", RawPayload(7, 3, 1, 5, {0x04}, {0}, 1), false},
        {"one byte too short", DropLast(RawPayload(7, 3, 1, 5, {0x04}, {0})), false},
        {"set bits differ from D", RawPayload(7, 3, 1, 5, {0x05}, {0}), false},
    };
    for (auto& c : cases) {
        LogLimiter limiter(kMalformedFeedbackKind);  // a fresh budget: every case must log
        testing::internal::CaptureStdout();
        auto parsed = ParseTransportFeedback(c.payload, limiter);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(parsed.has_value(), c.valid) << c.what;
        const std::string line =
            "Dropped malformed TransportFeedback (" + std::to_string(c.payload.size()) + " bytes).";
        if (c.valid) {
            EXPECT_EQ(out, "") << c.what;
        } else {
            EXPECT_NE(out.find(line), std::string::npos) << c.what << ": " << out;
            EXPECT_NE(out.find("[WARN ] [HostSession]"), std::string::npos) << c.what;
        }
    }
}

TEST(TransportFeedback, AStormOfMalformedReportsWritesABoundedNumberOfLines) {
    // One controller per session; its warning has a budget of a few lines, then about one line and
    // one count per second, however many reports a viewer sends.
    CongestionController controller;
    std::vector<uint8_t> bad(15, 0);
    orlith::test::LogCapture log;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5000; ++i) EXPECT_FALSE(controller.ApplyFeedbackPayload(bad, 1000 + i));
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    size_t lines = 0;
    for (const auto& line : log.lines())
        if (line.find("Dropped malformed TransportFeedback (15 bytes).") != std::string::npos) ++lines;
    EXPECT_GE(lines, 5u);
    EXPECT_LE(lines, 5 + 2 * (static_cast<size_t>(seconds) + 1));
}
