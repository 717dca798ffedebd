#pragma once

// What /proc says about the processes on this machine, and ending a set of them with a bound.
// Shared by ChildProcess (a test's own children) and orlith-test-launcher (whatever a test
// program left behind). Uses only the standard library, so the launcher needs no GoogleTest.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace orlith::test::proc {

struct Info {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgid = 0;
    char state = '?';  // as in /proc/<pid>/stat: 'Z' is a zombie, 'X' is being reaped
    bool alive() const { return state != 'Z' && state != 'X'; }
};

// Every process /proc lists now (those that vanish while it is read are left out).
std::vector<Info> List();

// Processes below root in the parent tree (root itself excluded), zombies included.
std::vector<pid_t> Descendants(const std::vector<Info>& all, pid_t root);

// True when the process's initial environment holds exactly this "NAME=value" entry.
// False when it cannot be read (gone, or another user's).
bool HasEnvEntry(pid_t pid, const std::string& entry);

// The command line with arguments separated by spaces ("[comm]" when it has none).
std::string CommandLine(pid_t pid);

// The arguments, argv[0] first (empty when they cannot be read).
std::vector<std::string> Arguments(pid_t pid);

// The program file (/proc/<pid>/exe), empty when it cannot be read.
std::string Executable(pid_t pid);

// The working folder, empty when it cannot be read.
std::string WorkingDir(pid_t pid);

// Waits up to bound for what find() returns to be gone (on pidfds, no polling), sending sig (when
// not 0) once to each process it finds. find() is called again whenever one of them exits, so
// processes forked meanwhile count as well; it must return only live processes. reap() runs at
// every wake-up (the launcher reaps the orphans it inherited there). Returns what is still alive.
std::vector<pid_t> WaitGone(const std::function<std::vector<pid_t>()>& find, std::chrono::milliseconds bound,
                            const std::function<void()>& reap = {}, int sig = 0);

// Ends what find() returns: WaitGone with SIGTERM and a bound of grace, then, for what is left,
// with SIGKILL and the same bound. Returns the processes that were still alive at the end.
std::vector<pid_t> EndAll(const std::function<std::vector<pid_t>()>& find, std::chrono::milliseconds grace,
                          const std::function<void()>& reap = {});

}  // namespace orlith::test::proc
