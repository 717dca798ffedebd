#pragma once

// Starts a server program that prints "listening on 127.0.0.1:PORT" when it is ready (orlith-signal,
// the python echo server), keeps draining its output, and stops it on destruction.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace orlith::test {

class ServerProcess {
public:
    ~ServerProcess() { Stop(); }

    bool Start(const std::vector<std::string>& argv, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;  // other children must not hold the write end
        bool started = process_.Start(argv, {}, fds[1], fds[1]);
        ::close(fds[1]);
        if (!started) {
            ::close(fds[0]);
            output_ = "cannot start " + argv[0];
            return false;
        }
        fd_ = fds[0];
        auto deadline = std::chrono::steady_clock::now() + bound;
        std::string seen;
        while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            int ms = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            if (::poll(&p, 1, ms < 0 ? 0 : ms) <= 0) break;
            char buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<size_t>(n));
            const std::string marker = "listening on 127.0.0.1:";
            if (size_t at = seen.find(marker); at != std::string::npos && seen.find('\n', at) != std::string::npos) {
                port_ = std::stoi(seen.substr(at + marker.size()));
            }
        }
        output_ = seen;
        if (port_ == 0) {
            output_ += "\n(no \"listening on\" line from " + argv[0] + ")";
            return false;
        }
        // Keep reading so a chatty server never blocks on a full pipe.
        drain_ = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> l(mutex_);
                output_.append(buf, static_cast<size_t>(n));
            }
        });
        return true;
    }

    void Stop() {
        process_.Stop();
        if (drain_.joinable()) drain_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        port_ = 0;
    }

    int port() const { return port_; }
    std::string output() {
        std::lock_guard<std::mutex> l(mutex_);
        return output_;
    }

private:
    ChildProcess process_;
    int fd_ = -1;
    int port_ = 0;
    std::thread drain_;
    std::mutex mutex_;
    std::string output_;
};

}  // namespace orlith::test
