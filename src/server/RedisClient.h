#pragma once

// One connection to Redis (hiredis, asynchronous) on the server's I/O thread. Commands are
// pipelined: each goes into the connection's output buffer and everything written between two
// turns of the loop leaves in one write, replies come back in order. A lost connection fails
// every command waiting on it, and the connection is made again after a back-off; onReady runs
// after each (re)connection.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/EventLoop.h"
#include "server/ServerLog.h"

struct redisAsyncContext;

namespace brelin::server {

struct RedisEndpoint {
    std::string host = "127.0.0.1";
    int port = 6379;
    std::string user;  // empty: the default user
    std::string password;
    int db = 0;
    std::string Shown() const;  // host:port/db, without the password
};

// redis://[:password@]host[:port][/db]; false with error set on anything else.
bool ParseRedisUrl(const std::string& url, RedisEndpoint& out, std::string& error);

struct RedisReply {
    enum class Type { Nil, Error, Status, Integer, String, Array };
    Type type = Type::Nil;
    long long integer = 0;
    std::string str;  // String, Status and Error
    std::vector<RedisReply> elements;
    bool error() const { return type == Type::Error; }
    static RedisReply Failure(std::string why) {
        RedisReply r;
        r.type = Type::Error;
        r.str = std::move(why);
        return r;
    }
};

// Connects once, synchronously, and checks the password, the database and a PING: the clear
// error at start when Redis cannot be used. True when it can.
bool ProbeRedis(const RedisEndpoint& endpoint, std::chrono::milliseconds timeout, std::string& error);

class RedisConnection {
public:
    using Done = std::function<void(const RedisReply&)>;
    using OnMessage = std::function<void(const std::string& channel, const std::string& payload)>;

    RedisConnection(EventLoop& loop, RedisEndpoint endpoint, LogSink log, std::string name);
    ~RedisConnection();
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;

    // Starts connecting (on the I/O thread).
    void Start();
    bool Ready() const { return ready_; }

    // A command; done runs once with its reply, or with an error reply when the connection is
    // not there or goes away first.
    void Command(const std::vector<std::string>& args, Done done);
    // Subscribes this connection to channels (it then carries nothing else); again after every
    // reconnection.
    void Subscribe(std::vector<std::string> channels, OnMessage onMessage);

    std::function<void()> onReady;
    std::function<void(const std::string& why)> onLost;

    struct Events;  // the hiredis event hooks (in the .cpp)

private:
    void Connect();
    void OnConnected(int status);
    void OnDisconnected(int status);
    void Lost(const std::string& why);
    void ScheduleReconnect();
    static void OnSubscriptionReply(redisAsyncContext* ac, void* reply, void* privdata);

    EventLoop& loop_;
    const RedisEndpoint endpoint_;
    LogSink log_;
    const std::string name_;
    redisAsyncContext* ac_ = nullptr;
    Events* events_ = nullptr;
    bool ready_ = false;
    bool stopping_ = false;
    std::chrono::milliseconds backoff_{0};
    std::vector<std::string> channels_;
    OnMessage onMessage_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for timers that outlive this
};

}  // namespace brelin::server
