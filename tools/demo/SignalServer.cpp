#include "demo/SignalServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/Paths.h"

#ifndef ORLITH_SIGNAL_PATH
#define ORLITH_SIGNAL_PATH ""
#endif

namespace brelin::demo {
namespace {

constexpr const char* kMarker = "listening on ";

int MillisLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for the child with a bound; its status, or nothing when it is still running.
std::optional<int> WaitChild(pid_t pid, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // A pidfd turns readable when the child exits, so the wait needs no polling interval.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    std::optional<int> result;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            result = status;
            break;
        }
        if (r < 0 && errno != EINTR) {
            result = 0;  // already reaped or not ours: nothing left to wait for
            break;
        }
        int left = MillisLeft(deadline);
        if (left == 0) break;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, left);
        } else {
            // Kernels without pidfd: a blocking wait would ignore the bound, so look again shortly.
            ::poll(nullptr, 0, std::min(left, 10));
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return result;
}

std::string StatusText(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace

SignalServer::~SignalServer() {
    Stop();
}

bool SignalServer::Start(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds bound, std::string& error) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("pipe failed: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> argvStrings;
    argvStrings.push_back(program);
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork failed: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec. The server ends with the demo even when the
        // demo is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    pid_ = pid;
    fd_ = fds[0];

    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string seen;
    while (port_ == 0) {
        pollfd p{fd_, POLLIN, 0};
        int left = MillisLeft(deadline);
        if (left == 0 || ::poll(&p, 1, left) <= 0) {
            error = "no \"listening on\" line within " + std::to_string(bound.count() / 1000) + " s";
            break;
        }
        char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) {
            error = "the server ended before it listened";
            break;
        }
        seen.append(buf, static_cast<size_t>(n));
        size_t at = seen.find(kMarker);
        size_t eol = at == std::string::npos ? std::string::npos : seen.find('\n', at);
        if (eol == std::string::npos) continue;
        // "listening on ADDRESS:PORT": the port follows the last colon.
        const std::string endpoint = seen.substr(at + std::strlen(kMarker), eol - at - std::strlen(kMarker));
        size_t colon = endpoint.rfind(':');
        long port = colon == std::string::npos ? 0 : std::strtol(endpoint.c_str() + colon + 1, nullptr, 10);
        if (port <= 0 || port > 65535) {
            error = "cannot read the port from \"" + endpoint + "\"";
            break;
        }
        address_ = endpoint.substr(0, colon);
        port_ = static_cast<uint16_t>(port);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        output_ = seen;
    }
    if (port_ == 0) {
        Stop();
        return false;
    }
    reader_ = std::thread([this] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            output_.append(buf, static_cast<size_t>(n));
            // Keep the tail only: the server may run for a long time in other uses.
            if (output_.size() > (1u << 20)) output_.erase(0, output_.size() - (1u << 19));
        }
    });
    return true;
}

std::string SignalServer::Stop() {
    std::string result;
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        auto status = WaitChild(pid_, std::chrono::seconds(5));
        if (!status) {
            ::kill(pid_, SIGKILL);
            status = WaitChild(pid_, std::chrono::seconds(5));
            result = "killed after SIGTERM was ignored for 5 s";
        } else {
            result = StatusText(*status);
        }
        pid_ = -1;
    }
    // The write end closed with the process, so the reader sees the end of the pipe.
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    port_ = 0;
    return result;
}

std::string SignalServer::OutputTail(size_t maxBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_.size() <= maxBytes ? output_ : output_.substr(output_.size() - maxBytes);
}

std::string FindSignalServer() {
    const std::string beside = JoinPath(ExecutableDir(), "../src/server/orlith-signal");
    if (::access(beside.c_str(), X_OK) == 0) return beside;
    const std::string recorded = ORLITH_SIGNAL_PATH;
    if (!recorded.empty() && ::access(recorded.c_str(), X_OK) == 0) return recorded;
    return beside;
}

}  // namespace brelin::demo
