#pragma once

// One place where the demo's main thread waits for what the callback threads of signaling and
// the peer connections report. Producers change their own (atomic) state and then call Changed;
// a waiter names the condition it wants and a bound. A failure reported by any party ends every
// wait at once, so a broken step never waits out its full bound.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace brelin::demo {

class Signals {
public:
    enum class Outcome { Done, Failed, TimedOut };

    // Wakes the waiter. The lock is taken between the producer's change and the notification,
    // so a waiter that has just found its condition false cannot miss it.
    void Changed() {
        { std::lock_guard<std::mutex> lock(mutex_); }
        cv_.notify_all();
    }

    // The first failure wins; later ones only add nothing.
    void Fail(const std::string& reason) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (failure_.empty()) failure_ = reason;
            failed_ = true;
        }
        cv_.notify_all();
    }

    Outcome WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mutex_);
        bool finished = cv_.wait_for(lock, bound, [&] { return failed_.load() || done(); });
        if (failed_) return Outcome::Failed;
        return finished ? Outcome::Done : Outcome::TimedOut;
    }

    bool failed() const { return failed_.load(); }
    std::string failure() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> failed_{false};
    std::string failure_;
};

// A BGRA desktop image, top-down, row pitch width * 4, alpha 255.
struct DesktopImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
    std::string source;  // how it was obtained, for the report
};

inline double MillisBetween(uint64_t fromUs, uint64_t toUs) {
    return toUs >= fromUs ? static_cast<double>(toUs - fromUs) / 1000.0 : 0.0;
}

}  // namespace brelin::demo
