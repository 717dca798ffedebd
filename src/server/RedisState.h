#pragma once

// Several orlith-signal instances sharing one Redis: the desk registry (Desk IDs with their
// token hashes, expiring after the desk expiry), the directory (which desk is online at which
// instance, its PIN with its one-time rule, the viewer it is paired with, the wrong-PIN counts
// per Desk ID and per address and the back-off after a rejection, all with their own expiry),
// and the bus (one pub/sub channel per instance) for the steps of sessions whose two ends sit on
// different instances. Every rule that must hold across instances runs as one Lua script, so it
// is atomic, and times come from the Redis server's clock, which all instances share.
//
// One Redis (with replicas if wanted), not Redis Cluster: the scripts touch keys of one desk and
// one address together. For the durability a single server gets from SQLite, run Redis with
// "appendonly yes" and "appendfsync always" (with "everysec" a power cut can lose the last second).

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "server/DeskRegistry.h"
#include "server/Directory.h"
#include "server/RedisClient.h"
#include "server/SignalHub.h"

namespace brelin::server {

class RedisRegistry : public DeskRegistry {
public:
    // expirySeconds 0: desks never expire.
    RedisRegistry(RedisConnection& redis, int64_t expirySeconds, LogSink log);
    void Register(const std::string& askedId, const std::string& askedToken, int64_t unixSeconds,
                  std::function<void(Registration)> done) override;
    void Refresh(std::vector<std::string> deskIds, int64_t unixSeconds) override;

private:
    void RegisterNew(int64_t unixSeconds, int attempt, std::function<void(Registration)> done);

    RedisConnection& redis_;
    const int64_t expirySeconds_;
    LogSink log_;
};

class RedisDirectory : public Directory {
public:
    RedisDirectory(EventLoop& loop, RedisConnection& redis, DirectoryLimits limits, LogSink log);
    ~RedisDirectory() override;

    const std::string& InstanceId() const override { return instance_; }
    void Online(const std::string& deskId, const Location& host, const std::string& pin,
                std::function<void(bool, Location)> done) override;
    void Offline(const std::string& deskId, const Location& host) override;
    void Join(const std::string& deskId, const std::string& pin, const std::string& address,
              const std::string& sessionId, std::function<void(JoinOutcome)> done) override;
    void Accepted(const std::string& deskId, const std::string& sessionId) override;
    void Unpaired(const std::string& deskId, const std::string& sessionId) override;
    void Rejected(const std::string& deskId, const std::string& address) override;
    void Reassert(const std::string& deskId, const Location& host, const std::string& pin,
                  const std::string& sessionId) override;
    void Watch(const std::string& instance) override;
    void Renew(const std::vector<std::string>& deskIds) override;
    void Tick(int64_t steadyMs) override;

    // Announces this instance (its heartbeat key); Tick keeps it alive. Shutdown removes it and
    // tells the others at once.
    void Announce();
    void Shutdown();

    // Another instance stopped answering (its heartbeat expired) or said goodbye.
    std::function<void(const std::string& instance)> onInstanceDown;

private:
    EventLoop& loop_;
    RedisConnection& redis_;
    DirectoryLimits limits_;
    LogSink log_;
    const std::string instance_;
    std::set<std::string> watched_;
    bool shutDown_ = false;
};

class RedisBus : public HubBus {
public:
    // Publishes on commands; subscriber carries this instance's channel and the goodbye channel.
    RedisBus(RedisConnection& commands, RedisConnection& subscriber, const std::string& instance);
    void Send(const std::string& instance, BusMessage message) override;

    // Wired by the caller: deliveries from the other instances, goodbyes, and the loss of the
    // channel (what was on its way is gone).
    std::function<void(const BusMessage&)> onMessage;
    std::function<void(const std::string& instance)> onGoodbye;

    static std::string Encode(const BusMessage& m);
    static bool Decode(const std::string& text, BusMessage& m);

private:
    RedisConnection& commands_;
    RedisConnection& subscriber_;
    const std::string instance_;
};

// Key and channel names (shared by the instances; tests look at them).
std::string RedisInstanceKey(const std::string& instance);
std::string RedisBusChannel(const std::string& instance);
extern const char* const kRedisGoodbyeChannel;

}  // namespace brelin::server
