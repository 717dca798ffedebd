// Tests leave nothing running: ChildProcess ends all that its child started, orlith-test-launcher
// ends all that a test program left, and its end-of-suite check finds what escaped both.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/ProcessTree.h"
#include "support/TestSupport.h"

namespace orlith::test {
namespace {

using namespace std::chrono_literals;

bool Alive(pid_t pid) {
    for (const auto& p : proc::List())
        if (p.pid == pid) return p.alive();
    return false;
}

// Reads lines from fd until there are n of them or the bound passes.
std::vector<std::string> ReadLines(int fd, size_t n, std::chrono::milliseconds bound) {
    std::vector<std::string> lines;
    std::string buffer;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (lines.size() < n) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[256];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) break;
        buffer.append(chunk, static_cast<size_t>(got));
        size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            lines.push_back(buffer.substr(0, nl));
            buffer.erase(0, nl + 1);
        }
    }
    return lines;
}

// A line is a pid, or a name and a pid.
pid_t PidOf(const std::string& line) {
    const size_t space = line.find_last_of(' ');
    return static_cast<pid_t>(std::stol(space == std::string::npos ? line : line.substr(space + 1)));
}

std::vector<pid_t> Pids(const std::vector<std::string>& lines) {
    std::vector<pid_t> out;
    for (const auto& l : lines) out.push_back(PidOf(l));
    return out;
}

// The pid on the line that starts with name, or -1.
pid_t PidNamed(const std::vector<std::string>& lines, const std::string& name) {
    for (const auto& l : lines)
        if (l.rfind(name + " ", 0) == 0) return PidOf(l);
    return -1;
}

std::string Launcher() {
    return BuildDir() + "/tests/support/orlith-test-launcher";
}

// A process that ignores SIGTERM and has left the caller's process group, session and parent
// tree, as Chromium's crash handler does: a subshell forks it into a session of its own and exits.
// It prints "escaped <pid>" once SIGTERM is ignored.
constexpr const char* kEscaped = "(setsid sh -c 'trap \"\" TERM; echo escaped $$; exec sleep 1000' &)";

// Like /usr/bin/chromium: a wrapper script that runs the program without exec, here one that
// ignores SIGTERM, plus the escaped process. Both print their pids, in no set order.
const std::string kWrapperScript =
    std::string("sh -c 'trap \"\" TERM; echo wrapped $$; exec sleep 1000' & ") + kEscaped + "; wait";

TEST(ChildProcessTest, StopEndsTheGroupAndWhatLeftIt) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ChildProcess child;
    ASSERT_TRUE(child.Start({"/bin/sh", "-c", kWrapperScript}, {}, out[1]));
    close(out[1]);
    const auto lines = ReadLines(out[0], 2, 30s);
    close(out[0]);
    const pid_t wrapped = PidNamed(lines, "wrapped"), escaped = PidNamed(lines, "escaped");
    ASSERT_TRUE(wrapped > 0 && escaped > 0);
    const pid_t wrapper = child.pid();
    for (const auto& p : proc::List()) {
        if (p.pid == wrapped) {
            EXPECT_EQ(p.pgid, wrapper) << "the wrapped program stays in the group";
        }
        if (p.pid == escaped) {
            EXPECT_NE(p.pgid, wrapper) << "the escaped process left the group";
            EXPECT_NE(p.ppid, wrapper);
        }
    }
    ASSERT_TRUE(Alive(wrapped) && Alive(escaped));

    child.Stop();
    EXPECT_FALSE(Alive(wrapper));
    EXPECT_FALSE(Alive(wrapped)) << "the program under the wrapper outlived Stop()";
    EXPECT_FALSE(Alive(escaped)) << "the escaped process outlived Stop()";
}

TEST(ChildProcessTest, DestructorEndsAChildThatAlreadyExited) {
    // The child exits at once and is reaped by Wait(); what it left still goes with the object.
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t escaped = -1;
    {
        ChildProcess child;
        ASSERT_TRUE(child.Start({"/bin/sh", "-c", kEscaped}, {}, out[1]));
        close(out[1]);
        const auto pids = Pids(ReadLines(out[0], 1, 30s));
        ASSERT_EQ(pids.size(), 1u);
        escaped = pids[0];
        ASSERT_TRUE(child.Wait(30s).has_value());
        ASSERT_TRUE(Alive(escaped));
    }
    close(out[0]);
    EXPECT_FALSE(Alive(escaped));
}

TEST(ChildProcessTest, StartFailsForAMissingProgram) {
    ChildProcess child;
    EXPECT_FALSE(child.Start({"orlith-no-such-program"}));
    EXPECT_FALSE(child.Start({"/nonexistent/orlith-no-such-program"}));
    EXPECT_FALSE(child.running());
}

struct LauncherRun {
    int status = -1;  // exit code, or -1 when it did not end in time
    std::string err;
    std::vector<pid_t> printed;
};

// Runs the launcher on a shell script; collects the pids the script printed and its stderr.
LauncherRun RunLauncher(const std::vector<std::string>& launcherArgs, const std::string& script, size_t printedPids) {
    TempDir dir;
    LauncherRun r;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return r;
    const int errFd = open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::string> argv{Launcher()};
    argv.insert(argv.end(), launcherArgs.begin(), launcherArgs.end());
    argv.insert(argv.end(), {"--", "/bin/sh", "-c", script});
    ChildProcess launcher;
    const bool started = launcher.Start(argv, {}, out[1], errFd);
    close(out[1]);
    close(errFd);
    if (started) {
        r.printed = Pids(ReadLines(out[0], printedPids, 30s));
        if (auto status = launcher.Wait(60s); status && WIFEXITED(*status)) r.status = WEXITSTATUS(*status);
    }
    close(out[0]);
    r.err = ReadFile(dir.file("stderr"));
    return r;
}

TEST(TestLauncherTest, PassesTheProgramsStatusThrough) {
    const std::string id = "launcher-test-" + std::to_string(getpid());
    for (int code : {0, 3}) {
        const auto r = RunLauncher({"--run", id}, "exit " + std::to_string(code), 0);
        EXPECT_EQ(r.status, code) << r.err;
        EXPECT_EQ(r.err, "");
    }
    // The program sees the run's mark.
    const auto r = RunLauncher({"--run", id}, "test \"$ORLITH_TEST_RUN\" = " + id, 0);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(TestLauncherTest, EndsNamesAndFailsOnWhatTheProgramLeft) {
    // The program exits 0 but leaves a process that ignores SIGTERM and left its session.
    // It exits once the escaped process has said it ignores SIGTERM (through a FIFO).
    const std::string id = "launcher-test-" + std::to_string(getpid());
    TempDir dir;
    const std::string fifo = dir.file("ready");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto r = RunLauncher({"--run", id},
                               "(setsid sh -c 'trap \"\" TERM; echo $$; echo > \"$0\"; exec sleep 1000' \"" + fifo +
                                   "\" &); read x < \"" + fifo + "\"",
                               1);
    ASSERT_EQ(r.printed.size(), 1u) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("left running after the test: pid " + std::to_string(r.printed[0])), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("sleep 1000"), std::string::npos) << r.err;
    EXPECT_FALSE(Alive(r.printed[0]));
}

TEST(TestLauncherTest, EndsAProgramThatRunsOverItsTime) {
    const std::string id = "launcher-test-" + std::to_string(getpid());
    const auto r = RunLauncher({"--run", id, "--timeout", "1"}, "trap '' TERM; echo $$; " + kWrapperScript, 3);
    ASSERT_EQ(r.printed.size(), 3u) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("still running after 1 s"), std::string::npos) << r.err;
    for (pid_t p : r.printed) EXPECT_FALSE(Alive(p)) << p;
}

TEST(TestLauncherTest, LeftoverCheckNamesAndEndsMarkedProcesses) {
    // What the check looks for: a process that carries the run's mark but no longer has a launcher
    // (here it never had one; in the suite, its launcher was killed).
    const std::string id = "leftover-test-" + std::to_string(getpid());
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ChildProcess starter;
    ASSERT_TRUE(starter.Start({"/bin/sh", "-c", kEscaped}, {"ORLITH_TEST_RUN=" + id}, out[1]));
    close(out[1]);
    const auto pids = Pids(ReadLines(out[0], 1, 30s));
    close(out[0]);
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_TRUE(starter.Wait(30s).has_value());
    // A test of the same run that is still going (another ctest in the same build folder) is not
    // a leftover: its launcher is alive above it.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ChildProcess running;
    ASSERT_TRUE(
        running.Start({Launcher(), "--run", id, "--", "/bin/sh", "-c", "echo $$; exec sleep 1000"}, {}, out[1]));
    close(out[1]);
    const auto owned = Pids(ReadLines(out[0], 1, 30s));
    close(out[0]);
    ASSERT_EQ(owned.size(), 1u);

    struct Case {
        int status;
        std::string says;
    };
    for (const Case& c : {Case{1, "left running by the test suite: pid " + std::to_string(pids[0])},
                          Case{0, "no test process is left running"}}) {
        TempDir dir;
        const int fd = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ChildProcess check;
        ASSERT_TRUE(check.Start({Launcher(), "--leftovers", id}, {}, fd, fd));
        close(fd);
        const auto status = check.Wait(60s);
        ASSERT_TRUE(status && WIFEXITED(*status));
        const std::string text = ReadFile(dir.file("out"));
        EXPECT_EQ(WEXITSTATUS(*status), c.status) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(text.find("pid " + std::to_string(owned[0])), std::string::npos) << text;
        EXPECT_FALSE(Alive(pids[0]));
        EXPECT_TRUE(Alive(owned[0]));
    }
}

}  // namespace
}  // namespace orlith::test
