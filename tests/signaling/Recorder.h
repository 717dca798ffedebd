#pragma once

// A thread-safe list of event names that tests wait on with a bound.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace orlith::test {

class Recorder {
public:
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> l(mutex_);
        events_.push_back(event);
        cv_.notify_all();
    }
    // Waits until an event starting with one of the prefixes has been recorded.
    bool WaitFor(const std::vector<std::string>& prefixes, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> l(mutex_);
        return cv_.wait_for(l, bound, [&] {
            for (const auto& e : events_) {
                for (const auto& p : prefixes) {
                    if (e.rfind(p, 0) == 0) return true;
                }
            }
            return false;
        });
    }
    bool WaitFor(const std::string& prefix) { return WaitFor(std::vector<std::string>{prefix}); }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> l(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

}  // namespace orlith::test
