#include <gtest/gtest.h>

#include <string>

#include "host/BweLog.h"

using namespace brelin;

TEST(BweLog, OncePerSecondWithIntegerUnitsAndThePacedMark) {
    BweLog log(1'000'000);
    const BweLog::Values v{4'250'999, 1'999, 1, 263'000, 99'999, 12};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(log.MaybeLog(1'999'999, v));
    log.MarkPaced();
    EXPECT_TRUE(log.MaybeLog(2'000'000, v));
    EXPECT_FALSE(log.paced());
    EXPECT_FALSE(log.MaybeLog(2'999'999, v));
    EXPECT_TRUE(log.MaybeLog(3'000'000, v));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line =
        "[INFO ] [HostSession] BWE: target=4250 kbps acked=1 kbps | level=1 | buffered=256 KB | inflight=97 KB | "
        "dirty=12 cells";
    const size_t first = out.find(line + " | paced");
    ASSERT_NE(first, std::string::npos) << out;
    const size_t second = out.find(line, first + line.size());
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_EQ(out.find("paced", second), std::string::npos) << out;  // cleared by the first line
}
