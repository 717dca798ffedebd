#pragma once

// The desk registry of a single server: the SQLite file, worked by a thread of its own so that
// the disk never stalls the I/O thread. Requests queue up while a transaction commits and go
// into the next one together, so a burst of registrations costs one disk sync per batch, not one
// each. Desks unseen for longer than the expiry are deleted in small steps between batches.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "server/DeskRegistry.h"
#include "server/DeskStore.h"
#include "server/ServerLog.h"

namespace brelin::server {

class SqliteRegistry : public DeskRegistry {
public:
    // Runs a completion on the I/O thread (thread-safe).
    using Post = std::function<void(std::function<void()>)>;
    using UnixClock = std::function<int64_t()>;

    // expirySeconds 0: desks never expire.
    SqliteRegistry(Post post, LogSink log, int64_t expirySeconds, UnixClock unixNow);
    ~SqliteRegistry() override;  // finishes the transaction in progress and joins the worker

    // Opens the file on the calling thread, then starts the worker (which sweeps expired desks
    // first, and again every sweep interval).
    bool Open(const std::string& path, std::string* error);

    void Register(const std::string& askedId, const std::string& askedToken, int64_t unixSeconds,
                  std::function<void(Registration)> done) override;
    void Refresh(std::vector<std::string> deskIds, int64_t unixSeconds) override;

    // Tests: blocks until every request queued so far has been committed and posted.
    void WaitIdle();
    // Transactions committed so far (tests: a burst goes into few of them).
    uint64_t Commits() const { return commits_.load(); }
    static constexpr size_t kMaxBatch = 1024;
    static constexpr int64_t kSweepIntervalSeconds = 3600;

private:
    struct Job {
        std::string askedId, askedToken;
        int64_t unixSeconds = 0;
        std::function<void(Registration)> done;
        std::vector<std::string> refresh;  // a refresh job when done is empty
    };
    void Run();
    void RunBatch(std::deque<Job>& batch);
    bool SweepStep(int64_t now);  // true when there is more to delete

    Post post_;
    LogSink log_;
    const int64_t expirySeconds_;
    UnixClock unixNow_;
    DeskStore store_;

    std::mutex mutex_;
    std::condition_variable wake_, idleCv_;
    std::deque<Job> queue_;
    bool idle_ = false;  // the worker waits with nothing to do
    bool stop_ = false;
    std::atomic<uint64_t> commits_{0};
    std::thread worker_;
};

}  // namespace brelin::server
