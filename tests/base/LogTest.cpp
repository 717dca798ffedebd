#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "base/Log.h"
#include "support/TestSupport.h"

using namespace brelin;
using orlith::test::ReadFile;
using orlith::test::TempDir;

namespace {

// 2026-01-02 03:04:05.005 UTC
constexpr long long kSample = 1767323045005LL;

// Runs fn in a child process whose working folder is dir, so the log's one-time file open
// happens fresh there. Returns the child's captured standard output.
std::string RunInChild(const std::string& dir, const std::function<void()>& fn) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        if (chdir(dir.c_str()) != 0) _exit(2);
        fn();
        _exit(0);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return text;
}

}  // namespace

TEST(LogFormat, LevelTextsAndLayout) {
    struct Case {
        int level;
        const char* text;
    } cases[] = {{0, "[DEBUG]"}, {1, "[INFO ]"}, {2, "[WARN ]"}, {3, "[ERROR]"}, {7, "[INFO]"}, {-1, "[INFO]"}};
    for (auto& c : cases) {
        std::string line = logdetail::FormatLine(static_cast<LogLevel>(c.level), "Tag", "m", kSample);
        std::regex shape(R"(^\[\d\d:\d\d:\d\d\.005\] (\[[A-Z ]+\]) \[Tag\] m$)");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        EXPECT_EQ(m[1].str(), c.text) << "level " << c.level;
    }
}

TEST(LogFormat, MillisecondsKeepLeadingZerosAndLineBreaksStay) {
    std::string line = logdetail::FormatLine(Info, "T", "a\nb", 1000LL * 1700000000 + 5);
    EXPECT_NE(line.find(".005] "), std::string::npos);
    EXPECT_NE(line.find("] a\nb"), std::string::npos);
    line = logdetail::FormatLine(Info, "T", "x", 1000LL * 1700000000 + 999);
    EXPECT_NE(line.find(".999] "), std::string::npos);
}

TEST(LogSinks, ConsoleColoursFileHasNone) {
    TempDir dir;
    std::string out = RunInChild(dir.path(), [] {
        Log(Error, "SignalingClient", "x");
        Log(static_cast<LogLevel>(9), "T", "odd");
    });
    EXPECT_NE(out.find("\x1b[31m["), std::string::npos);
    EXPECT_NE(out.find("] [ERROR] [SignalingClient] x\x1b[0m\n"), std::string::npos);
    EXPECT_NE(out.find("\x1b[32m["), std::string::npos);
    EXPECT_NE(out.find("] [INFO] [T] odd\x1b[0m\n"), std::string::npos);

    std::string file = ReadFile(dir.file("Orlith.log"));
    std::regex line(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[ERROR\] \[SignalingClient\] x\n)"
                    R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[INFO\] \[T\] odd\n)");
    EXPECT_TRUE(std::regex_match(file, line)) << file;
    EXPECT_EQ(file.find('\x1b'), std::string::npos);
}

TEST(LogSinks, TwoRunsAppendToOneFile) {
    TempDir dir;
    RunInChild(dir.path(), [] { Log(Info, "A", "first run"); });
    RunInChild(dir.path(), [] { Log(Info, "A", "second run"); });
    std::string file = ReadFile(dir.file("Orlith.log"));
    auto first = file.find("first run");
    auto second = file.find("second run");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
}

TEST(LogSinks, UnwritableFolderDisablesOnlyTheFile) {
    if (geteuid() == 0) {
        // root ignores directory permissions; a path that cannot be a folder stands in for it
        TempDir dir;
        std::string blocked = dir.file("Orlith.log");
        ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);  // a folder named like the log cannot be opened as a file
        std::string out = RunInChild(dir.path(), [] { Log(Warn, "T", "still on console"); });
        EXPECT_NE(out.find("[WARN ] [T] still on console"), std::string::npos);
        return;
    }
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    std::string out = RunInChild(dir.path(), [] {
        Log(Warn, "T", "still on console");
        Log(Warn, "T", "and again");
    });
    chmod(dir.path().c_str(), 0755);
    EXPECT_NE(out.find("[WARN ] [T] still on console"), std::string::npos);
    EXPECT_NE(out.find("and again"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.file("Orlith.log")));
}

TEST(LogSinks, ThreadsNeverInterleave) {
    TempDir dir;
    RunInChild(dir.path(), [] {
        auto writer = [](char c) {
            std::string msg(200, c);
            for (int i = 0; i < 300; ++i) Log(Info, "T", msg);
        };
        std::thread a(writer, 'a'), b(writer, 'b');
        a.join();
        b.join();
    });
    std::istringstream file(ReadFile(dir.file("Orlith.log")));
    std::string line;
    int lines = 0;
    std::regex whole(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[INFO \] \[T\] (a{200}|b{200}))");
    while (std::getline(file, line)) {
        ++lines;
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
    }
    EXPECT_EQ(lines, 600);
}

TEST(LogSinks, ObserverSeesEveryLineUntilRemoved) {
    std::vector<std::string> seen;
    SetLogObserver([&](LogLevel level, std::string_view tag, std::string_view msg) {
        seen.push_back(std::to_string(level) + "|" + std::string(tag) + "|" + std::string(msg));
    });
    Log(Warn, "Tag", "one");
    SetLogObserver(nullptr);
    Log(Warn, "Tag", "two");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "2|Tag|one");
}
