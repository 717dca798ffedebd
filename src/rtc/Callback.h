#pragma once

// A user callback slot that may be replaced from any thread while another thread invokes it.

#include <functional>
#include <memory>
#include <mutex>

namespace brelin::rtc {

template <typename... Args>
class CallbackSlot {
public:
    using Function = std::function<void(Args...)>;

    void set(Function f) {
        auto p = f ? std::make_shared<Function>(std::move(f)) : nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        fn_.swap(p);
    }
    bool isSet() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return fn_ != nullptr;
    }
    // Calls the current function, if any, without holding the lock; true when one was called.
    template <typename... CallArgs>
    bool operator()(CallArgs&&... args) const {
        std::shared_ptr<Function> f;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            f = fn_;
        }
        if (!f) return false;
        (*f)(std::forward<CallArgs>(args)...);
        return true;
    }
    void reset() { set(nullptr); }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Function> fn_;
};

}  // namespace brelin::rtc
