#include "server/SqliteRegistry.h"

#include <sstream>

#include "server/Crypto.h"

namespace brelin::server {

namespace {
constexpr size_t kRefreshChunk = 1000;
constexpr int kSweepChunk = 1000;
}  // namespace

SqliteRegistry::SqliteRegistry(Post post, LogSink log, int64_t expirySeconds, UnixClock unixNow)
    : post_(std::move(post)),
      log_(log ? std::move(log) : LogSink(LogDirect)),
      expirySeconds_(expirySeconds),
      unixNow_(std::move(unixNow)) {}

SqliteRegistry::~SqliteRegistry() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    if (worker_.joinable()) worker_.join();
}

bool SqliteRegistry::Open(const std::string& path, std::string* error) {
    if (!store_.Open(path, error)) return false;
    worker_ = std::thread([this] { Run(); });
    return true;
}

void SqliteRegistry::Register(const std::string& askedId, const std::string& askedToken, int64_t unixSeconds,
                              std::function<void(Registration)> done) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(Job{askedId, askedToken, unixSeconds, std::move(done), {}});
        idle_ = false;
    }
    wake_.notify_one();
}

void SqliteRegistry::Refresh(std::vector<std::string> deskIds, int64_t unixSeconds) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // In chunks, so that registrations queued behind a large refresh do not wait for all of it.
        for (size_t at = 0; at < deskIds.size(); at += kRefreshChunk) {
            Job job;
            job.unixSeconds = unixSeconds;
            const size_t end = std::min(deskIds.size(), at + kRefreshChunk);
            job.refresh.assign(std::make_move_iterator(deskIds.begin() + static_cast<long>(at)),
                               std::make_move_iterator(deskIds.begin() + static_cast<long>(end)));
            queue_.push_back(std::move(job));
        }
        if (!queue_.empty()) idle_ = false;
    }
    wake_.notify_one();
}

void SqliteRegistry::WaitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    idleCv_.wait(lock, [this] { return idle_ && queue_.empty(); });
}

void SqliteRegistry::Run() {
    int64_t nextSweep = 0;  // at start
    bool sweeping = false;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const bool sweepDue = expirySeconds_ > 0 && (sweeping || unixNow_() >= nextSweep);
        if (queue_.empty() && !stop_ && !sweepDue) {
            idle_ = true;
            idleCv_.notify_all();
            if (expirySeconds_ > 0) {
                const int64_t wait = std::max<int64_t>(1, nextSweep - unixNow_());
                wake_.wait_for(lock, std::chrono::seconds(std::min<int64_t>(wait, 60)),
                               [this] { return stop_ || !queue_.empty(); });
            } else {
                wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            }
            continue;
        }
        if (queue_.empty() && stop_) return;
        idle_ = false;
        std::deque<Job> batch;
        while (!queue_.empty() && batch.size() < kMaxBatch) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        lock.unlock();
        if (!batch.empty()) RunBatch(batch);
        if (sweepDue) {
            const int64_t now = unixNow_();
            if (!sweeping) nextSweep = now + kSweepIntervalSeconds;
            sweeping = SweepStep(now);
        }
        lock.lock();
    }
}

void SqliteRegistry::RunBatch(std::deque<Job>& batch) {
    std::vector<std::pair<std::function<void(Registration)>, Registration>> results;
    results.reserve(batch.size());
    bool ok = store_.Begin();
    std::string failure = ok ? std::string() : store_.LastError();
    for (auto& job : batch) {
        if (!job.done) {
            for (const auto& id : job.refresh) {
                if (ok && !store_.Touch(id, job.unixSeconds)) {
                    ok = false;
                    failure = store_.LastError();
                }
            }
            continue;
        }
        Registration r;
        if (ok && !job.askedId.empty()) {
            std::string storedHash;
            auto found = store_.TokenHash(job.askedId, storedHash);
            if (found == DeskStore::Result::Failed) {
                ok = false;
                failure = "Desk store lookup failed: " + store_.LastError();
            } else if (found == DeskStore::Result::Found && ConstantTimeEquals(storedHash, Sha256Hex(job.askedToken))) {
                r.ok = true;
                r.reused = true;
                r.deskId = job.askedId;
                r.token = job.askedToken;
                store_.Touch(r.deskId, job.unixSeconds);  // a lost last-seen time only delays expiry
            }
        }
        if (ok && !r.ok) {
            r.token = RandomHex(32);
            const std::string hash = Sha256Hex(r.token);
            for (int attempt = 0; attempt < 100 && !r.ok && ok; ++attempt) {
                std::string id = std::to_string(100000000 + RandomBelow(900000000));
                auto inserted = store_.Insert(id, hash, job.unixSeconds);
                if (inserted == DeskStore::InsertResult::Inserted) {
                    r.ok = true;
                    r.deskId = id;
                } else if (inserted == DeskStore::InsertResult::Failed) {
                    ok = false;
                    failure = "Desk store write failed: " + store_.LastError();
                }
            }
            if (!r.ok && ok) r.error = "Desk store write failed: no free Desk ID found";
        }
        results.emplace_back(std::move(job.done), std::move(r));
    }
    if (ok && !store_.Commit()) {
        ok = false;
        failure = "Desk store write failed: " + store_.LastError();
    } else if (ok) {
        ++commits_;
    }
    if (!ok) {
        store_.Rollback();
        // Nothing of this batch is stored: every registration in it fails, none half-done.
        for (auto& [done, r] : results) {
            r = Registration{};
            r.error = failure;
        }
    }
    auto shared = std::make_shared<decltype(results)>(std::move(results));
    post_([shared] {
        for (auto& [done, r] : *shared) done(std::move(r));
    });
}

bool SqliteRegistry::SweepStep(int64_t now) {
    const int64_t cutoff = now - expirySeconds_;
    int64_t deleted = -1;
    if (store_.Begin()) {
        deleted = store_.DeleteUnseenSince(cutoff, kSweepChunk);
        if (deleted < 0 || !store_.Commit()) {
            store_.Rollback();
            deleted = -1;
        }
    }
    if (deleted < 0) {
        std::ostringstream msg;
        msg << "Removing expired desks failed: " << store_.LastError();
        log_(Warn, msg.str());
        return false;
    }
    if (deleted > 0) {
        std::ostringstream msg;
        msg << "Removed " << deleted << " desks unseen for more than " << expirySeconds_ / 86400 << " days.";
        log_(Info, msg.str());
    }
    return deleted == kSweepChunk;
}

}  // namespace brelin::server
