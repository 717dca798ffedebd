#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "base/LogLimiter.h"

using namespace brelin;

namespace {

// Collects the lines written while it lives.
class LogCapture {
public:
    LogCapture() {
        SetLogObserver([this](LogLevel level, std::string_view tag, std::string_view message) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back({level, std::string(tag), std::string(message)});
        });
    }
    ~LogCapture() { SetLogObserver(nullptr); }
    struct Line {
        LogLevel level;
        std::string tag;
        std::string message;
    };
    std::vector<Line> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (auto& l : lines()) out.push_back(l.message);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<Line> lines_;
};

constexpr uint64_t kSecond = 1'000'000;
constexpr uint64_t kT0 = 50 * kSecond;

}  // namespace

TEST(LogLimiter, FirstFewPassThenOneLineAndOneCountPerInterval) {
    LogCapture cap;
    LogLimiter limiter("Unresolvable cache hit");
    // A storm of 100 lines per 10 ms for 3 s.
    unsigned written = 0;
    for (uint64_t t = 0; t < 3 * kSecond; t += 10'000)
        for (int i = 0; i < 100; ++i)
            written += limiter.Log(Warn, "ViewerSession", "line " + std::to_string(t), kT0 + t);
    auto msgs = cap.messages();
    // 5 at once, then at 1 s and 2 s one line each, preceded by the count of what came between.
    ASSERT_EQ(msgs.size(), 9u);
    EXPECT_EQ(written, 7u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(msgs[i], "line 0");
    EXPECT_EQ(msgs[5], "Suppressed 9995 more \"Unresolvable cache hit\" lines in the last 1.0 s.");
    EXPECT_EQ(msgs[6], "line 1000000");
    EXPECT_EQ(msgs[7], "Suppressed 9999 more \"Unresolvable cache hit\" lines in the last 1.0 s.");
    EXPECT_EQ(msgs[8], "line 2000000");
    for (auto& l : cap.lines()) {
        EXPECT_EQ(l.level, Warn);
        EXPECT_EQ(l.tag, "ViewerSession");
    }
    EXPECT_EQ(limiter.suppressedTotal(), 30000u - 7u);
}

TEST(LogLimiter, BudgetRefillsOneLinePerIntervalUpToTheBurst) {
    struct Case {
        uint64_t quiet;  // quiet time after an exhausted budget
        unsigned expectWritten;
    } cases[] = {
        {kSecond - 1, 0}, {kSecond, 1}, {2 * kSecond, 2}, {5 * kSecond, 5}, {60 * kSecond, 5},
    };
    for (const auto& c : cases) {
        LogCapture cap;
        LogLimiter limiter("k", 5, kSecond);
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.Log(Warn, "T", "x", kT0));
        EXPECT_FALSE(limiter.Log(Warn, "T", "x", kT0));
        unsigned written = 0;
        for (int i = 0; i < 10; ++i) written += limiter.Log(Warn, "T", "y", kT0 + c.quiet);
        EXPECT_EQ(written, c.expectWritten) << "quiet " << c.quiet;
    }
}

TEST(LogLimiter, PendingCountIsWrittenByFlushAfterAnIntervalAndByTheDestructor) {
    LogCapture cap;
    {
        LogLimiter limiter("Dropped malformed", 2, kSecond);
        for (int i = 0; i < 7; ++i) limiter.Log(Warn, "HostSession", "m", kT0 + i);
        limiter.Flush(kT0 + kSecond - 1);  // the first suppressed line came at kT0 + 2
        EXPECT_EQ(cap.messages().size(), 2u);
        limiter.Flush(kT0 + kSecond + 2);
        ASSERT_EQ(cap.messages().size(), 3u);
        EXPECT_EQ(cap.messages()[2], "Suppressed 5 more \"Dropped malformed\" lines in the last 1.0 s.");
        limiter.Flush(kT0 + 10 * kSecond);  // nothing pending: nothing written
        EXPECT_EQ(cap.messages().size(), 3u);
        limiter.Log(Warn, "HostSession", "m", kT0 + 10 * kSecond);  // budget refilled: written
        limiter.Log(Warn, "HostSession", "m", kT0 + 10 * kSecond);
        limiter.Log(Warn, "HostSession", "m", kT0 + 10 * kSecond);  // suppressed
        EXPECT_EQ(cap.messages().size(), 5u);
    }
    auto msgs = cap.messages();
    ASSERT_EQ(msgs.size(), 6u);
    EXPECT_NE(msgs[5].find("Suppressed 1 more \"Dropped malformed\" line in the last "), std::string::npos) << msgs[5];
}

TEST(LogLimiter, KindsAreIndependent) {
    LogCapture cap;
    LogLimiter a("a", 1, kSecond), b("b", 1, kSecond);
    EXPECT_TRUE(a.Log(Warn, "T", "a1", kT0));
    EXPECT_FALSE(a.Log(Warn, "T", "a2", kT0));
    EXPECT_TRUE(b.Log(Warn, "T", "b1", kT0));
    EXPECT_EQ(cap.messages(), (std::vector<std::string>{"a1", "b1"}));
}

TEST(LogLimiter, AdmitTakesTheBudgetWithoutWriting) {
    LogCapture cap;
    LogLimiter limiter("k", 2, kSecond);
    EXPECT_TRUE(limiter.Admit(Warn, "T", kT0));
    EXPECT_TRUE(limiter.Admit(Warn, "T", kT0));
    EXPECT_FALSE(limiter.Admit(Warn, "T", kT0));
    EXPECT_TRUE(cap.messages().empty());
    EXPECT_EQ(limiter.suppressedTotal(), 1u);
}

TEST(LogLimiter, ManyThreadsWriteNoMoreThanTheBudget) {
    LogCapture cap;
    LogLimiter limiter("k", 5, 3600 * kSecond);
    std::atomic<unsigned> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) written += limiter.Log(Warn, "T", "x");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(written.load(), 5u);
    EXPECT_EQ(limiter.suppressedTotal(), 8000u - 5u);
    EXPECT_EQ(cap.messages().size(), 5u);
}

TEST(LogLimiter, ASinkTakesTheLinesAndTheCounts) {
    std::vector<std::string> seen;
    LogLimiter limiter("k", 1, kSecond, [&](LogLevel, std::string_view tag, std::string_view message) {
        seen.push_back(std::string(tag) + ":" + std::string(message));
    });
    LogCapture cap;
    limiter.Log(Warn, "rtc", "one", kT0);
    limiter.Log(Warn, "rtc", "two", kT0);
    limiter.Log(Warn, "rtc", "three", kT0 + kSecond);
    EXPECT_EQ(seen, (std::vector<std::string>{"rtc:one", "rtc:Suppressed 1 more \"k\" line in the last 1.0 s.",
                                              "rtc:three"}));
    EXPECT_TRUE(cap.messages().empty());
}
