#pragma once

// How the signaling server logs. The I/O thread serves every connection, so it must never wait
// on the console or the disk: lines go into a bounded queue that a thread of their own writes
// through the project's logger, and the console is switched to non-blocking writes, so that a
// console nobody reads loses lines instead of stopping that thread. Lines a remote peer can cause
// at will pass through a LogLimiter: the first few per interval, then one count.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/Log.h"
#include "base/LogLimiter.h"

namespace brelin::server {

// Where the server's components write their lines (level, message; the tag is the server's).
using LogSink = std::function<void(LogLevel level, const std::string& message)>;

// The default sink: the project's logger, on the calling thread.
void LogDirect(LogLevel level, const std::string& message);

class ServerLog {
public:
    explicit ServerLog(size_t maxQueuedLines = 20000);
    ~ServerLog();  // writes what is queued, then joins the thread
    ServerLog(const ServerLog&) = delete;
    ServerLog& operator=(const ServerLog&) = delete;

    // Never blocks on output; past the bound the line is dropped and counted.
    void Write(LogLevel level, std::string message);
    LogSink Sink() {
        return [this](LogLevel level, const std::string& message) { Write(level, message); };
    }

    // Gives standard output (a pipe, terminal or socket) non-blocking writes of its own, without
    // changing the descriptor other processes share where that can be avoided. False when it
    // stays blocking (then only the writer thread can stall on it, never the I/O thread).
    static bool MakeConsoleNonBlocking();

private:
    void Run();

    struct Line {
        LogLevel level;
        std::string message;
    };
    const size_t maxQueued_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Line> queue_;
    uint64_t dropped_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// Limiters (brelin::LogLimiter) for the kinds of line that remote input triggers: five lines,
// then one per interval and a count of the rest, all written through sink (which must outlive
// the limiter; it is read at each line, so it may be replaced).
constexpr uint64_t kRemoteLineIntervalMicros = 10'000'000;
LogLimiter::Sink Through(const LogSink& sink);

}  // namespace brelin::server
