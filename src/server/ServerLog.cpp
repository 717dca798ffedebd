#include "server/ServerLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace brelin::server {

namespace {
constexpr const char* kTag = "SignalServer";
}

void LogDirect(LogLevel level, const std::string& message) {
    Log(level, kTag, message);
}

ServerLog::ServerLog(size_t maxQueuedLines) : maxQueued_(maxQueuedLines), thread_([this] { Run(); }) {}

ServerLog::~ServerLog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void ServerLog::Write(LogLevel level, std::string message) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.size() >= maxQueued_) {
            ++dropped_;
            return;
        }
        queue_.push_back({level, std::move(message)});
    }
    wake_.notify_one();
}

void ServerLog::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !queue_.empty() || dropped_ > 0; });
        if (queue_.empty() && dropped_ == 0 && stop_) return;
        std::deque<Line> lines;
        lines.swap(queue_);
        const uint64_t dropped = dropped_;
        dropped_ = 0;
        lock.unlock();
        for (auto& line : lines) Log(line.level, kTag, line.message);
        if (dropped > 0) {
            std::ostringstream msg;
            msg << dropped << " log lines were dropped: the log output did not keep up.";
            Log(Warn, kTag, msg.str());
        }
        lock.lock();
    }
}

bool ServerLog::MakeConsoleNonBlocking() {
    struct stat st {};
    if (::fstat(1, &st) != 0 || S_ISREG(st.st_mode)) return S_ISREG(st.st_mode);  // files do not block on readers
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        // A fresh open of the same pipe or terminal is a description of this process's own, so
        // its non-blocking flag does not reach the shell or parent that shares the old one.
        int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            std::fflush(stdout);
            const bool ok = ::dup2(fd, 1) == 1;
            ::close(fd);
            if (ok) return true;
        }
    }
    // A socket (a service manager's log stream) cannot be opened again: set the flag on it.
    int flags = ::fcntl(1, F_GETFL);
    return flags >= 0 && ::fcntl(1, F_SETFL, flags | O_NONBLOCK) == 0;
}

LogLimiter::Sink Through(const LogSink& sink) {
    return [&sink](LogLevel level, std::string_view, std::string_view message) { sink(level, std::string(message)); };
}

}  // namespace brelin::server
