#pragma once

// What the end-to-end tests and the end-to-end bench start and look at: the real programs
// (orlith, orlith-signal, coturn, the bench scene) as processes of their own, network namespaces
// joined by a virtual link with random loss, and the X displays from outside (test windows, fake
// input, pictures). Every process is started through ChildProcess, so it sits in a process group of
// its own and is ended with that group when its owner goes, also when a test fails.

#include <sys/types.h>

#include <QImage>
#include <QPoint>
#include <QRect>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace orlith::e2e {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Runs the check until it holds or the bound passes. Used where nothing announces the awaited
// state (a picture on a screen, a window, a link coming up): it looks again every interval.
bool PollUntil(const std::function<bool()>& check, milliseconds bound, milliseconds interval = milliseconds(100));

// Gives this process (and everything it starts later) a /tmp and a /var/lib/xkb of its own, in a
// mount namespace of its own: the X servers' sockets, lock files and compiled keymaps of one test
// can then never meet another test's (a test's processes in other network namespaces reach its X
// servers through the socket files, which another X server starting elsewhere could replace).
// Call it while the process has only one thread. False, with the reason, when the system does not
// allow it.
bool PrivateTmp(std::string& error);

// The build tree's programs.
std::string OrlithPath();
std::string SignalPath();
std::string BenchScenePath();

// A child whose output (standard output and error together) is collected on a thread of its own
// and can be waited on.
class Program {
public:
    Program() = default;
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    // Waits until the output holds the text `times` times (or the program ends first).
    bool WaitFor(const std::string& text, milliseconds bound, size_t times = 1);
    size_t Count(const std::string& text);
    // Waits for a whole line holding the text and returns it.
    std::optional<std::string> WaitForLine(const std::string& text, milliseconds bound);
    std::string output();
    pid_t pid() const { return child_.pid(); }
    bool running() { return child_.running(); }
    // Waits for the program to end; its wait status, or nothing after the bound.
    std::optional<int> Wait(milliseconds bound) { return child_.Wait(bound); }
    // SIGTERM to the program alone, then waits for it; nothing when it is not running.
    std::optional<int> Terminate(milliseconds bound);
    // Ends the whole process group (SIGTERM, then SIGKILL).
    void Stop();

private:
    void Reader();

    test::ChildProcess child_;
    int fd_ = -1;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string out_;
    bool ended_ = false;
};

// Runs a command to its end (bounded) and says whether it exited with 0; its output goes to
// `output` when given.
bool RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
                milliseconds bound = milliseconds(30000));

// A network namespace of its own with a loopback interface, held open by a process of its own.
class NetNamespace {
public:
    bool Create(std::string& error);
    // The prefix that runs a command inside: nsenter --net=... --
    std::vector<std::string> Enter() const;
    std::string nsPath() const;
    bool Run(const std::vector<std::string>& argv, std::string& error) const;
    pid_t pid() const { return holder_.pid(); }

private:
    Program holder_;
};

// A virtual Ethernet pair between this process's namespace (address `here`, e.g. "10.77.0.1/24",
// interface `hereName`) and `other` (address `there`, interface `thereName`).
bool ConnectNamespaces(const NetNamespace& other, const std::string& hereName, const std::string& here,
                       const std::string& thereName, const std::string& there, std::string& error);

// Drops a random `percent` of the packets entering and leaving `interfaceName` inside `ns`.
bool AddRandomLoss(const NetNamespace& ns, const std::string& interfaceName, int percent, std::string& error);

// Carries TCP connections made to 127.0.0.1:port() inside another namespace to 127.0.0.1:target
// in this one (the signaling server listens on loopback only).
class LoopbackForwarder {
public:
    ~LoopbackForwarder();
    bool Start(const NetNamespace& from, uint16_t target, std::string& error);
    uint16_t port() const { return port_; }

private:
    void Run();

    int listenFd_ = -1;
    int wakeFd_ = -1;
    uint16_t port_ = 0;
    uint16_t target_ = 0;
    std::thread thread_;
};

// orlith-signal on 127.0.0.1 with a database of its own that survives a restart.
class SignalServer {
public:
    // Port 0 picks a free one. Extra arguments go after --listen and --db.
    bool Start(uint16_t port = 0, std::vector<std::string> extraArgs = {});
    void Stop();
    // The same port, database and arguments again.
    bool Restart();
    uint16_t port() const { return port_; }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::string output();

private:
    test::TempDir dir_;
    std::vector<std::string> extraArgs_;
    uint16_t port_ = 0;
    std::unique_ptr<Program> program_;
};

// coturn on 127.0.0.1 with time-limited credentials from a shared secret (use-auth-secret).
class TurnServer {
public:
    bool Start(const std::string& secret, std::string& error);
    uint16_t port() const { return port_; }
    std::string output() { return program_.output(); }

private:
    test::TempDir dir_;
    Program program_;
    uint16_t port_ = 3478;
};

struct Invitation {
    std::string deskId, pin, server;
};

// One orlith process in a working folder of its own (its log file, identity and statistics).
class OrlithApp {
public:
    struct Options {
        std::string display = {};
        std::vector<std::string> args = {};
        std::vector<std::string> env = {};     // NAME=VALUE, on top of the defaults below
        std::vector<std::string> prefix = {};  // run through this (nsenter ..., taskset ...)
    };
    ~OrlithApp();
    // DISPLAY, QT_QPA_PLATFORM=xcb, LOCALAPPDATA and XDG_RUNTIME_DIR of its own, BRELIN_STATS=1.
    bool Start(const Options& options);
    // The host's invitation file (written with --invitation-file below this folder).
    std::string invitationPath() const { return dir_.file("invitation.json"); }
    // Waits for an invitation whose PIN differs from `notPin`.
    std::optional<Invitation> WaitForInvitation(milliseconds bound, const std::string& notPin = "");
    bool WaitForLog(const std::string& text, milliseconds bound, size_t times = 1) {
        return program_.WaitFor(text, bound, times);
    }
    size_t CountLog(const std::string& text) { return program_.Count(text); }
    std::string output() { return program_.output(); }
    std::string logFile() const;
    // The statistics file beside the executable (removed with this object).
    std::string statsPath() const;
    pid_t pid() const { return program_.pid(); }
    bool running() { return program_.running(); }
    // SIGTERM and a clean exit with code 0 within the bound.
    bool Quit(milliseconds bound, std::string& error);
    const std::string& dir() const { return dir_.path(); }

private:
    test::TempDir dir_;
    Program program_;
    pid_t startedPid_ = -1;
};

// The arguments of a host that writes its invitation into its folder.
std::vector<std::string> HostArgs(const OrlithApp& app, const std::string& url, bool autoAccept);

// One line of a statistics file (the fields the tests and the bench read).
struct StatsLine {
    int64_t tMs = 0;  // wall-clock time of the line (Unix milliseconds)
    double hostFps = 0, viewerFps = 0;
    double g2gP50 = -1, g2gP95 = -1, g2gP99 = -1;
    double txBytes = 0, rxBytes = 0;
    double captureMs = 0, encodeMs = 0, presentMs = 0, decodeMs = 0;
    uint64_t tilesSent = 0, tilesRx = 0;
    std::string iceLocal, iceRemote;
};
std::vector<StatsLine> ReadStats(const std::string& path);

// CPU time (user + system) of a process so far, in seconds; negative when it cannot be read.
double ProcessCpuSeconds(pid_t pid);

}  // namespace orlith::e2e
