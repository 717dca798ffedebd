#pragma once

// The server's I/O thread as the parts without network code see it: work posted to it, timers
// on it, and waits for a descriptor to become readable or writable (the Redis client's socket).

#include <chrono>
#include <functional>
#include <memory>

namespace brelin::server {

class FdWatch {
public:
    virtual ~FdWatch() = default;
    // One-shot: onReady runs on the I/O thread once the descriptor is ready; call again to wait
    // again. A wait already armed is kept (the newer callback replaces the older one).
    virtual void WaitReadable(std::function<void()> onReady) = 0;
    virtual void WaitWritable(std::function<void()> onReady) = 0;
    // Drops both waits (their callbacks do not run). The descriptor stays open: its owner closes it.
    virtual void Cancel() = 0;
};

class EventLoop {
public:
    virtual ~EventLoop() = default;
    // Thread-safe: fn runs on the I/O thread.
    virtual void Post(std::function<void()> fn) = 0;
    // fn runs on the I/O thread after delay (not at all once the loop has stopped).
    virtual void After(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
    virtual std::unique_ptr<FdWatch> Watch(int fd) = 0;
};

}  // namespace brelin::server
