#pragma once

// A serial task queue on a thread of its own, with delayed tasks. One per peer connection: every
// callback into user code and every piece of SCTP receive and flush work runs here, in order, so
// user code never runs inside the ICE, DTLS or SCTP stacks and may call back into them freely.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace brelin::rtc {

class Processor {
public:
    using Task = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    explicit Processor(std::string name);
    // Stops and joins; dropping the last owner from inside a task of this processor lets the
    // thread finish that task and end on its own.
    ~Processor();
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    void post(Task task);
    void postDelayed(std::chrono::microseconds delay, Task task);
    bool onThread() const;

    // Refuses new tasks. With drain, the tasks already queued (not the delayed ones) still run.
    // Waits for the thread to end unless called from the thread itself, in which case the
    // current task finishes and nothing after it runs.
    void stop(bool drain);

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<Task> tasks;
        std::multimap<Clock::time_point, Task> delayed;
        bool stopping = false;
        bool drain = false;
        std::thread::id threadId;
    };
    static void Run(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    std::mutex threadMutex_;
    std::thread thread_;
};

}  // namespace brelin::rtc
