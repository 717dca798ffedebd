// orlith-test-launcher: CTest runs every test program through it.
//
//   orlith-test-launcher --run ID [--timeout SECONDS] [--] PROGRAM ARGS...
//       Runs PROGRAM with ORLITH_TEST_RUN=ID in its environment, as a child subreaper, so that
//       whatever the program starts stays below this process even when its parent dies. When the
//       program exits (or its time is up, or this launcher is asked to stop), every process still
//       below is named on stderr and ended (SIGTERM, a bounded wait, SIGKILL). Anything left over
//       fails the test, even when the program itself passed.
//   orlith-test-launcher --leftovers ID
//       The end-of-suite check: names and ends every process that still carries ORLITH_TEST_RUN=ID
//       with no launcher of that run above it, and fails when there was one. It catches what a
//       launcher that was itself killed left behind.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/ProcessTree.h"

namespace proc = orlith::test::proc;
using namespace std::chrono_literals;

namespace {

constexpr auto kGrace = std::chrono::milliseconds(3000);
constexpr auto kExitGrace = std::chrono::milliseconds(2000);

int Usage() {
    std::fprintf(stderr,
                 "usage: orlith-test-launcher --run ID [--timeout SECONDS] [--] PROGRAM ARGS...\n"
                 "       orlith-test-launcher --leftovers ID\n");
    return 2;
}

std::vector<pid_t> LiveDescendants() {
    const auto all = proc::List();
    std::set<pid_t> alive;
    for (const auto& p : all)
        if (p.alive()) alive.insert(p.pid);
    std::vector<pid_t> out;
    for (pid_t d : proc::Descendants(all, getpid()))
        if (alive.count(d)) out.push_back(d);
    return out;
}

// Reaps every exited child; returns the status of main when it was among them.
bool ReapAll(pid_t main, int& mainStatus) {
    bool mainDone = false;
    for (;;) {
        int status;
        const pid_t r = waitpid(-1, &status, WNOHANG);
        if (r <= 0) break;
        if (r == main) {
            mainStatus = status;
            mainDone = true;
        }
    }
    return mainDone;
}

void Describe(const char* what, const std::vector<pid_t>& pids) {
    for (pid_t p : pids)
        std::fprintf(stderr, "orlith-test-launcher: %s: pid %d (cwd %s): %s\n", what, p, proc::WorkingDir(p).c_str(),
                     proc::CommandLine(p).c_str());
}

// True when a launcher of this run (this program, with --run id) is above pid: that launcher
// still owns the process and ends it when its test ends (another ctest in the same build folder
// may be running). parent maps each process to its parent.
bool OwnedByALauncher(pid_t pid, const std::map<pid_t, pid_t>& parent, const std::string& id) {
    static const std::string self = proc::Executable(getpid());
    const auto up = [&](pid_t p) {
        const auto it = parent.find(p);
        return it == parent.end() ? 0 : it->second;
    };
    for (pid_t a = up(pid); a > 1; a = up(a)) {
        if (proc::Executable(a) != self) continue;
        const auto args = proc::Arguments(a);
        for (size_t i = 0; i + 1 < args.size() && args[i] != "--"; ++i)
            if (args[i] == "--run" && args[i + 1] == id) return true;
    }
    return false;
}

int Leftovers(const std::string& id) {
    const std::string entry = "ORLITH_TEST_RUN=" + id;
    const pid_t self = getpid();
    auto find = [&] {
        std::vector<pid_t> out;
        const auto all = proc::List();
        std::map<pid_t, pid_t> parent;
        for (const auto& p : all) parent[p.pid] = p.ppid;
        for (const auto& p : all)
            if (p.alive() && p.pid != self && proc::HasEnvEntry(p.pid, entry) && !OwnedByALauncher(p.pid, parent, id))
                out.push_back(p.pid);
        return out;
    };
    const auto found = find();
    if (found.empty()) {
        std::printf("orlith-test-launcher: no test process is left running\n");
        return 0;
    }
    Describe("left running by the test suite", found);
    const auto stuck = proc::EndAll(find, kGrace);
    Describe("could not be ended", stuck);
    std::fprintf(stderr, "orlith-test-launcher: %zu process(es) outlived the tests that started them\n", found.size());
    return 1;
}

int Run(const std::string& id, long timeoutSeconds, char** argv) {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::fprintf(stderr, "orlith-test-launcher: PR_SET_CHILD_SUBREAPER: %s\n", std::strerror(errno));
        return 1;
    }
    // Signals are taken synchronously (sigtimedwait), so there is no handler to race with.
    sigset_t wanted;
    sigemptyset(&wanted);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&wanted, s);
    sigset_t old;
    sigprocmask(SIG_BLOCK, &wanted, &old);

    const std::string entry = "ORLITH_TEST_RUN=" + id;
    const pid_t self = getpid();
    const pid_t main = fork();
    if (main < 0) {
        std::perror("orlith-test-launcher: fork");
        return 1;
    }
    if (main == 0) {
        // The program dies with the launcher, whoever kills the launcher.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != self) _exit(127);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        putenv(const_cast<char*>(entry.c_str()));
        execvp(argv[0], argv);
        std::fprintf(stderr, "orlith-test-launcher: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }

    const auto start = std::chrono::steady_clock::now();
    const auto deadline = timeoutSeconds > 0 ? start + std::chrono::seconds(timeoutSeconds)
                                             : std::chrono::steady_clock::time_point::max();
    int status = 0;
    bool failed = false;  // by the launcher: a time-out or a stop request
    for (;;) {
        if (ReapAll(main, status)) break;
        timespec wait{1, 0};
        if (deadline != std::chrono::steady_clock::time_point::max()) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= 0s) {
                std::fprintf(stderr, "orlith-test-launcher: %s still running after %ld s: ending it\n", argv[0],
                             timeoutSeconds);
                failed = true;
                break;
            }
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
            wait.tv_sec = ms / 1000;
            wait.tv_nsec = (ms % 1000) * 1000000L;
        } else {
            wait.tv_sec = 3600;
        }
        const int sig = sigtimedwait(&wanted, nullptr, &wait);
        if (sig == SIGCHLD || sig < 0) continue;
        std::fprintf(stderr, "orlith-test-launcher: %s: ending %s\n", strsignal(sig), argv[0]);
        failed = true;
        break;
    }
    if (failed) {
        // The program first, so that its own clean-up can run, then all that it left.
        proc::EndAll(
            [&] {
                std::vector<pid_t> out;
                for (const auto& p : proc::List())
                    if (p.pid == main && p.alive()) out.push_back(p.pid);
                return out;
            },
            kGrace, [&] { ReapAll(main, status); });
    }
    // What the program ended as it exited (a child it was killing, or one that got its parent-death
    // signal) may still be on its way out: only what is still there after a moment counts as left.
    const auto left = proc::WaitGone(LiveDescendants, kExitGrace, [&] { ReapAll(main, status); });
    Describe(failed ? "still running after the test was ended" : "left running after the test", left);
    const auto stuck = proc::EndAll(LiveDescendants, kGrace, [&] { ReapAll(main, status); });
    Describe("could not be ended", stuck);
    if (!left.empty())
        std::fprintf(stderr, "orlith-test-launcher: %s left %zu process(es) running\n", argv[0], left.size());
    if (failed || !left.empty() || !stuck.empty()) return 1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string id;
    long timeout = 0;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--run" && i + 1 < argc) {
            id = argv[++i];
        } else if (a == "--timeout" && i + 1 < argc) {
            timeout = std::strtol(argv[++i], nullptr, 10);
        } else if (a == "--leftovers" && i + 1 < argc) {
            return Leftovers(argv[++i]);
        } else if (a == "--") {
            ++i;
            break;
        } else {
            break;
        }
    }
    if (id.empty() || i >= argc) return Usage();
    return Run(id, timeout, argv + i);
}
