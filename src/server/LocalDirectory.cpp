#include "server/LocalDirectory.h"

#include "server/Crypto.h"

namespace brelin::server {

bool IsDeskIdShaped(const std::string& s) {
    if (s.size() != 9) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

LocalDirectory::LocalDirectory(DirectoryLimits limits, Clock steadyMs)
    : limits_(limits), steadyMs_(std::move(steadyMs)) {}

void LocalDirectory::Online(const std::string& deskId, const Location& host, const std::string& pin,
                            std::function<void(bool, Location)> done) {
    Entry& e = desks_[deskId];
    Location previous;
    if (e.host != 0) previous = Location{instance_, e.host};
    e = Entry{host.conn, pin, {}};
    done(true, previous);
}

void LocalDirectory::Offline(const std::string& deskId, const Location& host) {
    auto it = desks_.find(deskId);
    if (it != desks_.end() && it->second.host == host.conn) desks_.erase(it);
}

void LocalDirectory::Join(const std::string& deskId, const std::string& pin, const std::string& address,
                          const std::string& sessionId, std::function<void(JoinOutcome)> done) {
    const int64_t now = steadyMs_();
    Prune(now);
    const bool wellFormed = IsDeskIdShaped(deskId);
    const std::string addressKey = "addr:" + address;
    const std::string deskKey = "desk:" + deskId;
    JoinOutcome out;
    if (LockedOut(addressKey, limits_.pinFailuresPerAddress, now) ||
        (wellFormed && LockedOut(deskKey, limits_.pinFailuresPerDesk, now))) {
        out.kind = JoinOutcome::Kind::LockedOut;
        return done(out);
    }
    if (wellFormed) {
        auto b = backoffs_.find(address + " " + deskId);
        if (b != backoffs_.end() && now < b->second.until) {
            out.kind = JoinOutcome::Kind::BackedOff;
            return done(out);
        }
    }
    // The same work and the same answer for an unknown desk and a wrong PIN, so IDs cannot be probed.
    auto it = wellFormed ? desks_.find(deskId) : desks_.end();
    const bool usable = it != desks_.end() && !it->second.pin.empty();
    const bool match = ConstantTimeEquals(pin, usable ? it->second.pin : std::string("\x01-unset-"));
    if (!usable || !match) {
        RecordFailure(addressKey, now);
        if (wellFormed) RecordFailure(deskKey, now);
        out.kind = JoinOutcome::Kind::Invalid;
        return done(out);
    }
    if (!it->second.session.empty()) {
        out.kind = JoinOutcome::Kind::Busy;
        return done(out);
    }
    it->second.session = sessionId;
    out.kind = JoinOutcome::Kind::Paired;
    out.host = Location{instance_, it->second.host};
    done(out);
}

void LocalDirectory::Accepted(const std::string& deskId, const std::string& sessionId) {
    auto it = desks_.find(deskId);
    if (it != desks_.end() && it->second.session == sessionId) it->second.pin.clear();
}

void LocalDirectory::Unpaired(const std::string& deskId, const std::string& sessionId) {
    auto it = desks_.find(deskId);
    if (it != desks_.end() && it->second.session == sessionId) it->second.session.clear();
}

void LocalDirectory::Rejected(const std::string& deskId, const std::string& address) {
    const int64_t now = steadyMs_();
    Backoff& b = backoffs_[address + " " + deskId];
    if (b.rejections > 0 && now - b.lastReject > limits_.pinWindowMs) b.rejections = 0;
    ++b.rejections;
    b.lastReject = now;
    int64_t wait = limits_.rejectBackoffMs;
    for (int i = 1; i < b.rejections && wait < limits_.maxRejectBackoffMs; ++i) wait *= 2;
    b.until = now + std::min(wait, limits_.maxRejectBackoffMs);
}

void LocalDirectory::Tick(int64_t steadyMs) {
    Prune(steadyMs);
}

bool LocalDirectory::LockedOut(const std::string& key, int limit, int64_t now) {
    auto it = failures_.find(key);
    if (it == failures_.end()) return false;
    const int64_t oldest = now - limits_.pinWindowMs;
    while (!it->second.empty() && it->second.front() <= oldest) it->second.pop_front();
    return it->second.size() >= static_cast<size_t>(limit);
}

void LocalDirectory::RecordFailure(const std::string& key, int64_t now) {
    failures_[key].push_back(now);
}

void LocalDirectory::Prune(int64_t now) {
    if (now - lastPrune_ < 60 * 1000) return;
    lastPrune_ = now;
    const int64_t oldest = now - limits_.pinWindowMs;
    for (auto it = failures_.begin(); it != failures_.end();) {
        while (!it->second.empty() && it->second.front() <= oldest) it->second.pop_front();
        it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
    for (auto it = backoffs_.begin(); it != backoffs_.end();) {
        const bool stale = now >= it->second.until && now - it->second.lastReject > limits_.pinWindowMs;
        it = stale ? backoffs_.erase(it) : std::next(it);
    }
}

}  // namespace brelin::server
