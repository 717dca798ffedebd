#pragma once

// The directory of a single server, in memory; every completion runs before the call returns.

#include <deque>
#include <unordered_map>

#include "server/Directory.h"

namespace brelin::server {

class LocalDirectory : public Directory {
public:
    using Clock = std::function<int64_t()>;  // steady milliseconds
    LocalDirectory(DirectoryLimits limits, Clock steadyMs);

    const std::string& InstanceId() const override { return instance_; }
    void Online(const std::string& deskId, const Location& host, const std::string& pin,
                std::function<void(bool, Location)> done) override;
    void Offline(const std::string& deskId, const Location& host) override;
    void Join(const std::string& deskId, const std::string& pin, const std::string& address,
              const std::string& sessionId, std::function<void(JoinOutcome)> done) override;
    void Accepted(const std::string& deskId, const std::string& sessionId) override;
    void Unpaired(const std::string& deskId, const std::string& sessionId) override;
    void Rejected(const std::string& deskId, const std::string& address) override;
    void Tick(int64_t steadyMs) override;

    size_t TrackedKeys() const { return failures_.size() + backoffs_.size(); }

private:
    struct Entry {
        ConnId host = 0;
        std::string pin;  // empty once used
        std::string session;
    };
    struct Backoff {
        int64_t until = 0;
        int64_t lastReject = 0;
        int rejections = 0;
    };
    bool LockedOut(const std::string& key, int limit, int64_t now);
    void RecordFailure(const std::string& key, int64_t now);
    void Prune(int64_t now);

    const std::string instance_ = "local";
    DirectoryLimits limits_;
    Clock steadyMs_;
    std::unordered_map<std::string, Entry> desks_;
    std::unordered_map<std::string, std::deque<int64_t>> failures_;  // "desk:<id>" / "addr:<ip>"
    std::unordered_map<std::string, Backoff> backoffs_;              // "<ip> <desk>"
    int64_t lastPrune_ = 0;
};

}  // namespace brelin::server
