#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/Paths.h"
#include "diagnostics/SessionStats.h"
#include "support/TestSupport.h"

using namespace brelin;
using nlohmann::ordered_json;

namespace {

std::vector<std::string> Keys(const ordered_json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

void ExpectLineShape(const ordered_json& j) {
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"t_ms", "role", "ice", "host", "viewer"}));
    EXPECT_EQ(Keys(j["ice"]), (std::vector<std::string>{"local", "remote"}));
    EXPECT_EQ(Keys(j["host"]),
              (std::vector<std::string>{"capture_ms", "encode_ms", "fps", "tiles_sent", "tiles_deferred", "tiles_lost",
                                        "buffered_bytes", "est_bitrate_bps", "tx_bytes_by_type"}));
    EXPECT_EQ(Keys(j["viewer"]),
              (std::vector<std::string>{"decode_ms", "upload_ms", "present_ms", "fps", "tiles_rx", "rtt_ms",
                                        "rtt_min_ms", "g2g_p50_ms", "g2g_p95_ms", "g2g_p99_ms", "rx_bytes_by_type"}));
}

}  // namespace

TEST(SessionStatsLine, IdleSecondHasZerosEmptyMapsAndNoPercentiles) {
    SessionStats stats;
    std::string line = stats.SampleOnce(1.0, 1700000000123);
    EXPECT_EQ(line,
              "{\"t_ms\":1700000000123,\"role\":\"\",\"ice\":{\"local\":\"none\",\"remote\":\"none\"},"
              "\"host\":{\"capture_ms\":0.000,\"encode_ms\":0.000,\"fps\":0.000,\"tiles_sent\":0,\"tiles_deferred\":0,"
              "\"tiles_lost\":0,\"buffered_bytes\":0,\"est_bitrate_bps\":0,\"tx_bytes_by_type\":{}},"
              "\"viewer\":{\"decode_ms\":0.000,\"upload_ms\":0.000,\"present_ms\":0.000,\"fps\":0.000,\"tiles_rx\":0,"
              "\"rtt_ms\":0.000,\"rtt_min_ms\":0.000,\"g2g_p50_ms\":-1.000,\"g2g_p95_ms\":-1.000,\"g2g_p99_ms\":-1.000,"
              "\"rx_bytes_by_type\":{}}}");
    auto snap = stats.GetSnapshot();
    EXPECT_EQ(snap.g2gP50, -1);
    EXPECT_EQ(snap.fps, 0);
}

TEST(SessionStatsLine, CountersBecomeRatesAndReset) {
    SessionStats stats;
    stats.captureTimeSumUs = 3000;
    stats.captureCount = 2;
    stats.hostFrames = 30;
    stats.tilesSent = 7;
    stats.AddTxBytes(11, 1000);
    stats.AddTxBytes(12, 24);
    stats.AddRxBytes(9, 500);
    stats.rttUs = 12345;
    stats.bufferedBytes = 99;
    for (double ms : {10.0, 10.0, 20.0, 30.0}) stats.AddLatencySample(ms);

    auto j = ordered_json::parse(stats.SampleOnce(2.0, 1));
    ExpectLineShape(j);
    EXPECT_DOUBLE_EQ(j["host"]["capture_ms"].get<double>(), 1.5);
    EXPECT_DOUBLE_EQ(j["host"]["fps"].get<double>(), 15.0);
    EXPECT_EQ(j["host"]["tiles_sent"], 7);
    EXPECT_EQ(j["host"]["tx_bytes_by_type"].dump(), "{\"11\":1000,\"12\":24}");
    EXPECT_EQ(j["viewer"]["rx_bytes_by_type"].dump(), "{\"9\":500}");
    EXPECT_DOUBLE_EQ(j["viewer"]["rtt_ms"].get<double>(), 12.345);
    EXPECT_DOUBLE_EQ(j["viewer"]["g2g_p50_ms"].get<double>(), 10.0);
    EXPECT_DOUBLE_EQ(j["viewer"]["g2g_p95_ms"].get<double>(), 30.0);
    auto snap = stats.GetSnapshot();
    EXPECT_DOUBLE_EQ(snap.txKbps, 1024 * 8 / 1000.0 / 2);
    EXPECT_DOUBLE_EQ(snap.rxKbps, 500 * 8 / 1000.0 / 2);
    EXPECT_DOUBLE_EQ(snap.fps, 15.0);  // no viewer frames: the host's rate

    // Everything resettable is gone; last values stay.
    auto k = ordered_json::parse(stats.SampleOnce(1.0, 2));
    EXPECT_EQ(k["host"]["tiles_sent"], 0);
    EXPECT_EQ(k["host"]["tx_bytes_by_type"].dump(), "{}");
    EXPECT_EQ(k["host"]["buffered_bytes"], 99);
    EXPECT_DOUBLE_EQ(k["viewer"]["g2g_p50_ms"].get<double>(), -1.0);
}

TEST(SessionStatsLine, RemoteCandidateTextCannotBreakTheLine) {
    SessionStats stats;
    stats.SetIceInfo("host", "relay\" ,\"x\":\\1\n");
    auto j = ordered_json::parse(stats.SampleOnce(1.0, 1));
    EXPECT_EQ(j["ice"]["remote"], "relay\" ,\"x\":\\1\n");
    ExpectLineShape(j);
}

TEST(SessionStatsFile, ShortRunAppendsParseableLinesBesideTheExecutable) {
    setenv("BRELIN_STATS", "1", 1);
    const std::string path = JoinPath(ExecutableDir(), "stats_app_" + std::to_string(getpid()) + ".jsonl");
    std::filesystem::remove(path);
    {
        orlith::test::LogCapture log;
        SessionStats stats;
        orlith::test::Event sampled;
        stats.SetOnSampled([&] { sampled.Set(); });
        stats.Start("app");
        stats.Start("app");  // a second Start while running does nothing
        stats.tilesReceived = 4;
        stats.viewerFrames = 60;
        ASSERT_TRUE(sampled.Wait(std::chrono::seconds(20), 2));
        stats.Stop();
        EXPECT_TRUE(log.Contains("1|SessionStats|Writing 1 Hz stats to " + path));
    }
    unsetenv("BRELIN_STATS");
    std::ifstream in(path);
    std::string line;
    int lines = 0;
    bool sawTiles = false;
    while (std::getline(in, line)) {
        ++lines;
        auto j = ordered_json::parse(line);
        ExpectLineShape(j);
        EXPECT_EQ(j["role"], "app");
        if (j["viewer"]["tiles_rx"] == 4) sawTiles = true;
    }
    EXPECT_GE(lines, 2);
    EXPECT_TRUE(sawTiles);
    std::filesystem::remove(path);
}

TEST(SessionStatsFile, ZeroOrUnsetWritesNothingButKeepsTheSnapshot) {
    for (const char* value : {"0", static_cast<const char*>(nullptr)}) {
        if (value)
            setenv("BRELIN_STATS", value, 1);
        else
            unsetenv("BRELIN_STATS");
        const std::string path = JoinPath(ExecutableDir(), "stats_quiet_" + std::to_string(getpid()) + ".jsonl");
        SessionStats stats;
        orlith::test::Event sampled;
        stats.SetOnSampled([&] { sampled.Set(); });
        stats.AddRxBytes(2, 125000);
        stats.Start("quiet");
        ASSERT_TRUE(sampled.Wait(std::chrono::seconds(20)));
        stats.Stop();
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_GT(stats.GetSnapshot().rxKbps, 0.0);
    }
    unsetenv("BRELIN_STATS");
}

TEST(SessionStatsLatency, Buckets) {
    struct Case {
        double ms;
        size_t bucket;
    } cases[] = {{5.2, 5},       {10.0, 10},     {15.9, 15}, {12.7, 12},
                 {12000, 10000}, {15000, 10000}, {-3, 0},    {9999.99, 9999}};
    for (auto& c : cases) {
        SessionStats stats;
        stats.AddLatencySample(c.ms);
        EXPECT_EQ(stats.latencyHistogram[c.bucket].load(), 1u) << c.ms;
    }
}
