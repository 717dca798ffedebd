#pragma once

// Which desks are online where, their PINs, the viewer each is paired with, and the limits on
// joining (wrong PINs per Desk ID and per address, the back-off after a rejection). One server
// keeps this in memory (LocalDirectory); several share it through Redis (RedisDirectory). Calls
// come from the I/O thread; a completion may run before the call returns (in memory) or later
// on the I/O thread (Redis), so callers do nothing after a call that takes one.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brelin::server {

using ConnId = uint64_t;

// A connection: the server instance that holds it and its number there.
struct Location {
    std::string instance;
    ConnId conn = 0;
    bool empty() const { return conn == 0; }
    bool operator==(const Location& o) const { return conn == o.conn && instance == o.instance; }
    bool operator!=(const Location& o) const { return !(*this == o); }
};

struct JoinOutcome {
    enum class Kind { Paired, Invalid, LockedOut, Busy, BackedOff, Failed };
    Kind kind = Kind::Failed;
    Location host;  // Paired: the desk's host
};

struct DirectoryLimits {
    int pinFailuresPerDesk = 5;
    int pinFailuresPerAddress = 20;
    int64_t pinWindowMs = 15 * 60 * 1000;  // failures count for this long; a lockout lasts until they age out
    // After a rejection the same address waits this long before it may ask that desk again;
    // each further rejection within the window doubles it, up to the maximum.
    int64_t rejectBackoffMs = 5000;
    int64_t maxRejectBackoffMs = 5 * 60 * 1000;
    // A shared store forgets an online entry nobody renewed for this long: the hosts of an
    // instance that died never come back to take theirs offline. Longer than the hub's refresh
    // interval, which renews the entries of every desk still online.
    int64_t onlineTtlMs = 36LL * 3600 * 1000;
};

class Directory {
public:
    virtual ~Directory() = default;
    virtual const std::string& InstanceId() const = 0;

    // The desk is online at host with a new PIN (and no viewer). previous is where it was online
    // until now (a connection to displace), empty when nowhere. ok false: not stored (nothing
    // changed; the registration fails).
    virtual void Online(const std::string& deskId, const Location& host, const std::string& pin,
                        std::function<void(bool ok, Location previous)> done) = 0;
    // The host at host went away; nothing happens when the desk is online elsewhere by now.
    virtual void Offline(const std::string& deskId, const Location& host) = 0;
    // One step: the lockouts, the back-off, the PIN (the same work and answer for an unknown
    // desk and a wrong PIN, a failure counted against both), and the one-viewer rule; Paired
    // claims the desk for sessionId.
    virtual void Join(const std::string& deskId, const std::string& pin, const std::string& address,
                      const std::string& sessionId, std::function<void(JoinOutcome)> done) = 0;
    // The host accepted sessionId: its PIN is used up.
    virtual void Accepted(const std::string& deskId, const std::string& sessionId) = 0;
    // sessionId ended; the desk may take another viewer. Nothing when another session holds it.
    virtual void Unpaired(const std::string& deskId, const std::string& sessionId) = 0;
    // The host rejected a request from address: its back-off for that desk starts.
    virtual void Rejected(const std::string& deskId, const std::string& address) = 0;
    // After the shared store came back (it may have lost what it held): the desk is online at
    // host with this PIN (empty once used) and session, unless the store still knows the desk.
    virtual void Reassert(const std::string& /*deskId*/, const Location& /*host*/, const std::string& /*pin*/,
                          const std::string& /*sessionId*/) {}
    // A session reaches into another instance: report when that one goes away.
    virtual void Watch(const std::string& /*instance*/) {}
    // These desks are still online here (at the hub's refresh interval).
    virtual void Renew(const std::vector<std::string>& /*deskIds*/) {}
    // Periodic housekeeping (about once a second).
    virtual void Tick(int64_t /*steadyMs*/) {}
};

// "123456789": nine digits.
bool IsDeskIdShaped(const std::string& s);

}  // namespace brelin::server
