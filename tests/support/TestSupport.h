#pragma once

// Shared helpers for the test programs: temporary folders, a private Xvfb server, the screen
// corpus, child processes and waiting on events with a bound.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orlith::test {

// A fresh folder under $TMPDIR, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A child process in a process group of its own. Stop() (and the destructor) ends everything it
// started: the group, the child's descendants, and processes that left both (a double fork with
// setsid, as Chromium's crash handler does) but still carry the ORLITH_TEST_CHILD mark this class
// puts in the child's environment. SIGTERM first, SIGKILL after a bounded wait. The child also
// gets SIGTERM when the thread that started it ends (PR_SET_PDEATHSIG), so that a test process that
// dies or leaks the object takes its children along; start children on the thread that owns them,
// not on a short-lived helper thread.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // argv[0] is looked up on PATH. stdoutFd/stderrFd, when >= 0, replace the child's streams.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {}, int stdoutFd = -1,
               int stderrFd = -1);
    pid_t pid() const { return pid_; }
    bool running();
    // Waits up to the bound for the child to exit; returns its exit status (as from waitpid) or nothing.
    // The child's own descendants may still run: Stop() ends them.
    std::optional<int> Wait(std::chrono::milliseconds bound);
    void Stop();

private:
    std::vector<pid_t> Remaining() const;

    pid_t pid_ = -1;
    std::string mark_;  // "ORLITH_TEST_CHILD=...": in the environment of the child and all it starts
};

// A private X server (Xvfb) on a display number it picks itself (-displayfd), started with
// -noreset at the given size. Sets nothing in the environment; use display().
class XvfbServer {
public:
    explicit XvfbServer(int width = 1920, int height = 1080, int depth = 24, std::vector<std::string> extraArgs = {});
    ~XvfbServer();
    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }  // ":N"
    const std::string& error() const { return error_; }

private:
    ChildProcess process_;
    std::string display_;
    std::string error_;
};

// The screen corpus folder (ORLITH_CORPUS, else ../shared/corpus beside the source tree), or
// nothing when absent.
std::optional<std::string> CorpusDir();

// Skips the current test when the corpus is absent outside CI; fails it under CI.
#define ORLITH_REQUIRE_CORPUS(dirVar)                                                      \
    auto dirVar##_opt = ::orlith::test::CorpusDir();                                       \
    if (!dirVar##_opt) {                                                                   \
        if (std::getenv("CI")) FAIL() << "screen corpus not found (set ORLITH_CORPUS)";    \
        GTEST_SKIP() << "screen corpus not found (set ORLITH_CORPUS); this test needs it"; \
    }                                                                                      \
    const std::string dirVar = *dirVar##_opt

// The source and build trees (set by CTest; fall back to the working folder).
std::string SourceDir();
std::string BuildDir();

// A one-shot or counting event to wait on with a bound instead of sleeping.
class Event {
public:
    void Set() {
        std::lock_guard<std::mutex> l(m_);
        ++count_;
        cv_.notify_all();
    }
    bool Wait(std::chrono::milliseconds bound, int atLeast = 1) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, bound, [&] { return count_ >= atLeast; });
    }
    int count() {
        std::lock_guard<std::mutex> l(m_);
        return count_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int count_ = 0;
};

// Reads a whole file; empty when missing.
std::string ReadFile(const std::string& path);

}  // namespace orlith::test

namespace orlith::test {

// Collects log lines while alive (through the logger's observer), for checking log texts.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    // Lines as "LEVEL|tag|message" with LEVEL the numeric level.
    std::vector<std::string> lines();
    bool Contains(const std::string& fragment);
    // Waits with a bound for a line containing the fragment.
    bool WaitFor(const std::string& fragment, std::chrono::milliseconds bound);

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

}  // namespace orlith::test
