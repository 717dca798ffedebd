#pragma once

// A third-party peer program started by a test and driven over a JSON-lines TCP connection on
// 127.0.0.1 (the test listens; the program connects to the port given on its command line).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace orlith::test {

class ScriptPeer {
public:
    using Json = nlohmann::json;

    // argv may contain "{port}", replaced by the listening port. Output goes to logPath.
    ScriptPeer(std::vector<std::string> argv, const std::vector<std::string>& env, const std::string& logPath)
        : logPath_(logPath) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 1) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            error_ = "cannot listen on 127.0.0.1";
            return;
        }
        for (auto& a : argv) {
            auto at = a.find("{port}");
            if (at != std::string::npos) a.replace(at, 6, std::to_string(ntohs(addr.sin_port)));
        }
        int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool started = child_.Start(argv, env, logFd, logFd);
        if (logFd >= 0) close(logFd);
        if (!started) {
            error_ = "cannot start " + argv[0];
            return;
        }
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, 60000) != 1) {
            error_ = argv[0] + " did not connect within 60 s";
            return;
        }
        conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn_ < 0) {
            error_ = "accept failed";
            return;
        }
        reader_ = std::thread([this] { readLoop(); });
    }

    ~ScriptPeer() {
        if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        child_.Stop();
        if (conn_ >= 0) close(conn_);
        if (listen_ >= 0) close(listen_);
    }

    const std::string& error() const { return error_; }
    std::string log() const { return ReadFile(logPath_); }

    void onMessage(std::function<void(const Json&)> handler) {
        std::lock_guard<std::mutex> lock(mutex_);
        handler_ = std::move(handler);
    }

    void send(const Json& message) {
        std::string line = message.dump() + "\n";
        std::lock_guard<std::mutex> lock(writeMutex_);
        size_t off = 0;
        while (off < line.size()) {
            ssize_t n = ::send(conn_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }

    // Waits until some received message satisfies the predicate.
    bool waitFor(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, bound, [&] {
            for (auto& m : received_)
                if (pred(m)) return true;
            return false;
        });
    }
    bool waitForType(const std::string& type, std::chrono::milliseconds bound) {
        return waitFor([&](const Json& m) { return m.value("type", "") == type; }, bound);
    }
    bool waitForCount(const std::string& type, size_t count, std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, bound, [&] {
            size_t n = 0;
            for (auto& m : received_) n += m.value("type", "") == type;
            return n >= count;
        });
    }
    std::vector<Json> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    void readLoop() {
        std::string buffer;
        char chunk[65536];
        while (true) {
            ssize_t n = recv(conn_, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<size_t>(n));
            size_t nl;
            while ((nl = buffer.find('\n')) != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                if (line.empty()) continue;
                Json m = Json::parse(line, nullptr, false);
                if (m.is_discarded()) continue;
                std::function<void(const Json&)> handler;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    received_.push_back(m);
                    handler = handler_;
                }
                cv_.notify_all();
                if (handler) handler(m);
            }
        }
    }

    std::string logPath_;
    std::string error_;
    int listen_ = -1;
    int conn_ = -1;
    ChildProcess child_;
    std::thread reader_;
    std::mutex mutex_, writeMutex_;
    std::condition_variable cv_;
    std::vector<Json> received_;
    std::function<void(const Json&)> handler_;
};

}  // namespace orlith::test
