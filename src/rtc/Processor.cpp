#include "rtc/Processor.h"

#include <pthread.h>

#include <exception>

#include "rtc/Logging.h"

namespace brelin::rtc {

Processor::Processor(std::string name) : state_(std::make_shared<State>()) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    thread_ = std::thread(&Processor::Run, state_);
    state_->threadId = thread_.get_id();
    pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
}

Processor::~Processor() {
    stop(false);
}

void Processor::post(Task task) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping) return;
    state_->tasks.push_back(std::move(task));
    state_->cv.notify_one();
}

void Processor::postDelayed(std::chrono::microseconds delay, Task task) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping) return;
    state_->delayed.emplace(Clock::now() + delay, std::move(task));
    state_->cv.notify_one();
}

bool Processor::onThread() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->threadId == std::this_thread::get_id();
}

void Processor::stop(bool drain) {
    bool self;
    // Dropped tasks are destroyed after the lock is released: their captures may own objects
    // whose destructors post.
    std::deque<Task> dropped;
    std::multimap<Clock::time_point, Task> droppedDelayed;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->stopping) {
            state_->stopping = true;
            state_->drain = drain;
            droppedDelayed.swap(state_->delayed);
            if (!drain) dropped.swap(state_->tasks);
        }
        self = state_->threadId == std::this_thread::get_id();
        state_->cv.notify_all();
    }
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (!thread_.joinable()) return;
    if (self) {
        // The thread owns its state through a shared pointer and ends after the current task;
        // it cannot join itself.
        thread_.detach();
    } else {
        thread_.join();
    }
}

void Processor::Run(std::shared_ptr<State> state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    while (true) {
        if (state->stopping && (!state->drain || state->tasks.empty())) break;
        Task task;
        if (!state->tasks.empty()) {
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
        } else if (!state->delayed.empty()) {
            auto first = state->delayed.begin();
            if (first->first <= Clock::now()) {
                task = std::move(first->second);
                state->delayed.erase(first);
            } else {
                state->cv.wait_until(lock, first->first);
                continue;
            }
        } else {
            state->cv.wait(lock);
            continue;
        }
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            RTC_ERROR("Unhandled exception in a WebRTC callback: " << e.what());
        } catch (...) {
            RTC_ERROR("Unhandled exception in a WebRTC callback");
        }
        task = nullptr;  // release what the task holds before taking the lock again
        lock.lock();
    }
    // Drop remaining tasks without the lock: their captures may own objects whose destructors post.
    std::deque<Task> rest;
    rest.swap(state->tasks);
    std::multimap<Clock::time_point, Task> restDelayed;
    restDelayed.swap(state->delayed);
    lock.unlock();
}

}  // namespace brelin::rtc
