#include <gtest/gtest.h>

#include <vector>

#include "diagnostics/Latency.h"
#include "diagnostics/SessionStats.h"
#include "support/TestSupport.h"

using namespace brelin;

TEST(Percentile, Table) {
    std::vector<uint32_t> h(kLatencyBuckets);
    EXPECT_EQ(Percentile(h, 0.5), -1);
    h[10] = 100;
    for (double q : {0.5, 0.95, 0.99}) EXPECT_EQ(Percentile(h, q), 10) << q;
    h[10] = 50;
    h[20] = 50;
    EXPECT_EQ(Percentile(h, 0.5), 10);
    EXPECT_EQ(Percentile(h, 0.95), 20);
    h[10000] = 1;  // one sample of 10 s or more among 101
    EXPECT_EQ(Percentile(h, 0.99), 20);
    EXPECT_EQ(Percentile(h, 1.0), 10000);
}

TEST(RecordFrameLatency, AverageMinMaxAndClockOffset) {
    LatencyStats s;
    RecordFrameLatency(s, 1000, LatencyVariant::Tavrel, 0, false, 11000);  // 10 ms
    EXPECT_DOUBLE_EQ(s.lastMs, 10.0);
    EXPECT_DOUBLE_EQ(s.averageMs, 10.0);
    RecordFrameLatency(s, 1000, LatencyVariant::Tavrel, 0, false, 31000);  // 30 ms
    EXPECT_DOUBLE_EQ(s.averageMs, 0.95 * 10 + 0.05 * 30);
    EXPECT_DOUBLE_EQ(s.minimumMs, 10.0);
    EXPECT_DOUBLE_EQ(s.maximumMs, 30.0);
    // The host's clock is 5 s behind: the offset moves its timestamp into ours.
    RecordFrameLatency(s, 1000, LatencyVariant::Tavrel, 5'000'000, false, 5'003'000);
    EXPECT_DOUBLE_EQ(s.lastMs, 2.0);
    // A capture time after "now" counts as 0.
    RecordFrameLatency(s, 9'000'000, LatencyVariant::Tavrel, 0, false, 1000);
    EXPECT_DOUBLE_EQ(s.lastMs, 0.0);
    EXPECT_EQ(s.samples, 4u);
}

TEST(RecordFrameLatency, HistogramOnlyWithOffsetAndWithoutBench) {
    auto& hist = SessionStats::Get().latencyHistogram;
    LatencyStats s;
    hist[7] = 0;
    RecordFrameLatency(s, 0, LatencyVariant::VideoFrame, 0, false, 7000);  // no offset yet
    EXPECT_EQ(hist[7].load(), 0u);
    RecordFrameLatency(s, 0, LatencyVariant::VideoFrame, 1, true, 7001);  // bench mode feeds from the barcode
    EXPECT_EQ(hist[7].load(), 0u);
    RecordFrameLatency(s, 0, LatencyVariant::VideoFrame, 1, false, 7001);
    EXPECT_EQ(hist[7].load(), 1u);
    hist[7] = 0;
}

TEST(RecordFrameLatency, LogRateAndCallbackByVariant) {
    struct Case {
        LatencyVariant variant;
        const char* text;
        std::vector<int> logged;
    } cases[] = {
        {LatencyVariant::VideoFrame, "[GLASS-TO-GLASS LATENCY] Frame #", {1, 2, 3, 4, 5, 15, 30, 45, 60}},
        {LatencyVariant::Tavrel, "[GLASS-TO-GLASS LATENCY] Tavrel Frame #", {1, 2, 3, 4, 5, 30, 60}},
    };
    for (auto& c : cases) {
        orlith::test::LogCapture log;
        LatencyStats s;
        s.roundTripMs = 4.5;
        int callbacks = 0;
        for (int i = 0; i < 60; ++i)
            RecordFrameLatency(s, 0, c.variant, 0, false, 12500, [&](const LatencyStats&) { ++callbacks; });
        std::vector<int> logged;
        for (auto& line : log.lines()) {
            auto at = line.find(c.text);
            if (at == std::string::npos) continue;
            EXPECT_EQ(line.rfind("1|ViewerSession|", 0), 0u);
            logged.push_back(std::stoi(line.substr(at + std::string(c.text).size())));
        }
        EXPECT_EQ(logged, c.logged);
        EXPECT_EQ(callbacks, c.variant == LatencyVariant::Tavrel ? 60 : 0);
        std::string first;
        for (auto& line : log.lines())
            if (line.find(c.text) != std::string::npos) {
                first = line;
                break;
            }
        EXPECT_NE(first.find("#1 | Latency: 12.5 ms | Avg: 12.5 ms | Min: 12.5 ms | Max: 12.5 ms | RTT: 4.5 ms"),
                  std::string::npos)
            << first;
    }
}
