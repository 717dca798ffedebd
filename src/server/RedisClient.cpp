#include "server/RedisClient.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <sys/ioctl.h>

#include <sstream>

#include "base/Env.h"

namespace brelin::server {

namespace {

constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::milliseconds(2000);
constexpr auto kConnectTimeout = std::chrono::milliseconds(5000);

RedisReply Convert(const redisReply* r) {
    RedisReply out;
    if (!r) return RedisReply::Failure("connection lost");
    switch (r->type) {
        case REDIS_REPLY_ERROR:
            out.type = RedisReply::Type::Error;
            out.str.assign(r->str, r->len);
            break;
        case REDIS_REPLY_STATUS:
            out.type = RedisReply::Type::Status;
            out.str.assign(r->str, r->len);
            break;
        case REDIS_REPLY_INTEGER:
            out.type = RedisReply::Type::Integer;
            out.integer = r->integer;
            break;
        case REDIS_REPLY_STRING:
            out.type = RedisReply::Type::String;
            out.str.assign(r->str, r->len);
            break;
        case REDIS_REPLY_ARRAY:
            out.type = RedisReply::Type::Array;
            out.elements.reserve(r->elements);
            for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
            break;
        default:
            out.type = RedisReply::Type::Nil;
            break;
    }
    return out;
}

struct Pending {
    RedisConnection* owner;
    std::shared_ptr<bool> alive;
    RedisConnection::Done done;
};

void OnCommandReply(redisAsyncContext*, void* reply, void* privdata) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(privdata));
    // A connection being destroyed still hears from hiredis; its callers may be gone already.
    if (!*p->alive || !p->done) return;
    p->done(Convert(static_cast<redisReply*>(reply)));
}

std::vector<const char*> Argv(const std::vector<std::string>& args, std::vector<size_t>& lengths) {
    std::vector<const char*> argv;
    argv.reserve(args.size());
    lengths.clear();
    for (const auto& a : args) {
        argv.push_back(a.data());
        lengths.push_back(a.size());
    }
    return argv;
}

}  // namespace

std::string RedisEndpoint::Shown() const {
    std::ostringstream s;
    s << (host.find(':') != std::string::npos ? "[" + host + "]" : host) << ":" << port << "/" << db;
    return s.str();
}

bool ParseRedisUrl(const std::string& url, RedisEndpoint& out, std::string& error) {
    const std::string scheme = "redis://";
    if (url.rfind(scheme, 0) != 0) {
        error = "--redis wants redis://[:password@]host[:port][/db], got a URL without redis://";
        return false;
    }
    std::string rest = url.substr(scheme.size());
    RedisEndpoint e;
    if (size_t at = rest.rfind('@'); at != std::string::npos) {
        std::string credentials = rest.substr(0, at);
        rest = rest.substr(at + 1);
        size_t colon = credentials.find(':');
        // redis://:password@ (the default user) or redis://user:password@; a user name alone is
        // not supported by the AUTH of every Redis, so it is refused.
        if (colon == std::string::npos || colon + 1 == credentials.size()) {
            error = "--redis: give the password as redis://:PASSWORD@host";
            return false;
        }
        e.user = credentials.substr(0, colon);
        e.password = credentials.substr(colon + 1);
    }
    std::string hostPort = rest, dbText;
    if (size_t slash = rest.find('/'); slash != std::string::npos) {
        hostPort = rest.substr(0, slash);
        dbText = rest.substr(slash + 1);
    }
    std::string portText;
    if (!hostPort.empty() && hostPort.front() == '[') {
        size_t close = hostPort.find(']');
        if (close == std::string::npos) {
            error = "--redis: bad IPv6 address in " + url;
            return false;
        }
        e.host = hostPort.substr(1, close - 1);
        if (close + 1 < hostPort.size()) {
            if (hostPort[close + 1] != ':') {
                error = "--redis: bad address in " + url;
                return false;
            }
            portText = hostPort.substr(close + 2);
        }
    } else if (size_t colon = hostPort.rfind(':'); colon != std::string::npos) {
        e.host = hostPort.substr(0, colon);
        portText = hostPort.substr(colon + 1);
    } else {
        e.host = hostPort;
    }
    if (e.host.empty()) {
        error = "--redis: no host in " + url;
        return false;
    }
    if (!portText.empty()) {
        auto port = ParseDecimal(portText);
        if (!port || *port < 1 || *port > 65535 || portText[0] == '-') {
            error = "--redis: bad port in " + url;
            return false;
        }
        e.port = static_cast<int>(*port);
    }
    if (!dbText.empty()) {
        auto db = ParseDecimal(dbText);
        if (!db || *db < 0 || *db > 1000 || dbText[0] == '-') {
            error = "--redis: bad database number in " + url;
            return false;
        }
        e.db = static_cast<int>(*db);
    }
    out = e;
    return true;
}

namespace {

std::vector<std::string> AuthCommand(const RedisEndpoint& e) {
    if (e.user.empty()) return {"AUTH", e.password};
    return {"AUTH", e.user, e.password};
}

}  // namespace

bool ProbeRedis(const RedisEndpoint& endpoint, std::chrono::milliseconds timeout, std::string& error) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    redisContext* c = redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, tv);
    if (!c || c->err) {
        error = "cannot reach Redis at " + endpoint.Shown() + ": " + (c ? c->errstr : "out of memory");
        if (c) redisFree(c);
        return false;
    }
    redisSetTimeout(c, tv);
    auto run = [&](const std::vector<std::string>& args, const char* what) {
        std::vector<size_t> lengths;
        auto argv = Argv(args, lengths);
        auto* r =
            static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data()));
        bool ok = r && r->type != REDIS_REPLY_ERROR;
        if (!ok)
            error = std::string("Redis at ") + endpoint.Shown() + " refused " + what + ": " +
                    (r ? std::string(r->str, r->len) : std::string(c->errstr));
        if (r) freeReplyObject(r);
        return ok;
    };
    bool ok = (endpoint.password.empty() || run(AuthCommand(endpoint), "the password")) &&
              (endpoint.db == 0 || run({"SELECT", std::to_string(endpoint.db)}, "the database")) &&
              run({"PING"}, "PING");
    redisFree(c);
    return ok;
}

// The hiredis event hooks, on the server's loop. hiredis may end with them (its cleanup hook)
// from inside one of our callbacks: then the callback frees them once it is back.
struct RedisConnection::Events {
    RedisConnection* owner = nullptr;
    redisAsyncContext* ac = nullptr;
    std::unique_ptr<FdWatch> watch;
    bool reading = false, writing = false, dead = false, inCallback = false;

    // Runs fn (which calls into hiredis); false when the hooks are gone (and freed) afterwards.
    template <class Fn>
    static bool Call(Events* e, Fn&& fn) {
        e->inCallback = true;
        fn();
        e->inCallback = false;
        if (!e->dead) return true;
        delete e;
        return false;
    }
    // hiredis reads at most 16 kB per call, and the loop's descriptor waits are edge-triggered:
    // what is left in the socket after a read would wait for the next arrival. Read on while
    // bytes remain, a bounded number of times per turn, then continue in a posted turn.
    static void ReadAll(Events* e) {
        for (int i = 0; i < 64; ++i) {
            if (!Call(e, [e] { redisAsyncHandleRead(e->ac); })) return;
            int pending = 0;
            if (::ioctl(e->ac->c.fd, FIONREAD, &pending) != 0 || pending <= 0) break;
            if (i == 63) {
                // Still these hooks when it runs: their owner still points at them (freed ones
                // are unhooked first).
                RedisConnection* owner = e->owner;
                owner->loop_.Post([e, owner, alive = owner->alive_] {
                    if (*alive && owner->events_ == e) ReadAll(e);
                });
                return;
            }
        }
        if (e->reading) ArmRead(e);
    }
    static void ArmRead(Events* e) {
        e->watch->WaitReadable([e] { ReadAll(e); });
    }
    static void ArmWrite(Events* e) {
        e->watch->WaitWritable([e] {
            if (!Call(e, [e] { redisAsyncHandleWrite(e->ac); })) return;
            if (e->writing) ArmWrite(e);
        });
    }
    static void AddRead(void* p) {
        auto* e = static_cast<Events*>(p);
        if (e->reading || e->dead) return;
        e->reading = true;
        ArmRead(e);
    }
    static void DelRead(void* p) { static_cast<Events*>(p)->reading = false; }
    static void AddWrite(void* p) {
        auto* e = static_cast<Events*>(p);
        if (e->writing || e->dead) return;
        e->writing = true;
        ArmWrite(e);
    }
    static void DelWrite(void* p) { static_cast<Events*>(p)->writing = false; }
    static void Cleanup(void* p) {
        auto* e = static_cast<Events*>(p);
        e->dead = true;
        e->watch->Cancel();  // armed waits never run now
        if (e->owner && e->owner->events_ == e) e->owner->events_ = nullptr;
        if (!e->inCallback) delete e;
    }
};

RedisConnection::RedisConnection(EventLoop& loop, RedisEndpoint endpoint, LogSink log, std::string name)
    : loop_(loop),
      endpoint_(std::move(endpoint)),
      log_(log ? std::move(log) : LogSink(LogDirect)),
      name_(std::move(name)) {}

RedisConnection::~RedisConnection() {
    stopping_ = true;
    *alive_ = false;
    if (ac_) {
        redisAsyncContext* ac = ac_;
        ac_ = nullptr;
        redisAsyncFree(ac);  // runs what waits with a null reply (ignored now) and the cleanup
    }
}

void RedisConnection::Start() {
    loop_.Post([this, alive = alive_] {
        if (*alive) Connect();
    });
}

void RedisConnection::Connect() {
    if (stopping_ || ac_) return;
    redisAsyncContext* ac = redisAsyncConnect(endpoint_.host.c_str(), endpoint_.port);
    if (!ac || ac->err) {
        Lost(ac ? ac->errstr : "out of memory");
        if (ac) redisAsyncFree(ac);
        return ScheduleReconnect();
    }
    ac_ = ac;
    ac->data = this;
    auto* e = new Events;
    e->owner = this;
    e->ac = ac;
    e->watch = loop_.Watch(ac->c.fd);
    events_ = e;
    ac->ev.data = e;
    ac->ev.addRead = &Events::AddRead;
    ac->ev.delRead = &Events::DelRead;
    ac->ev.addWrite = &Events::AddWrite;
    ac->ev.delWrite = &Events::DelWrite;
    ac->ev.cleanup = &Events::Cleanup;
    redisAsyncSetConnectCallback(ac, [](const redisAsyncContext* c, int status) {
        static_cast<RedisConnection*>(c->data)->OnConnected(status);
    });
    redisAsyncSetDisconnectCallback(ac, [](const redisAsyncContext* c, int status) {
        static_cast<RedisConnection*>(c->data)->OnDisconnected(status);
    });
    // Queued now, sent first once connected.
    auto fail = [this, ac](const char* what) {
        return [this, ac, what](const RedisReply& r) {
            if (!r.error()) return;
            std::ostringstream msg;
            msg << "Redis " << name_ << " connection: " << what << " refused: " << r.str;
            log_(Error, msg.str());
            if (ac_ == ac) redisAsyncDisconnect(ac);
        };
    };
    if (!endpoint_.password.empty()) Command(AuthCommand(endpoint_), fail("the password"));
    if (endpoint_.db != 0) Command({"SELECT", std::to_string(endpoint_.db)}, fail("the database"));
    Command({"PING"}, [this, ac](const RedisReply& r) {
        if (ac_ != ac || r.error()) return;
        const bool again = backoff_.count() > 0;
        ready_ = true;
        backoff_ = std::chrono::milliseconds(0);
        if (again) log_(Info, "Redis " + name_ + " connection to " + endpoint_.Shown() + " is back.");
        if (!channels_.empty()) {
            std::vector<std::string> args = {"SUBSCRIBE"};
            args.insert(args.end(), channels_.begin(), channels_.end());
            std::vector<size_t> lengths;
            auto argv = Argv(args, lengths);
            redisAsyncCommandArgv(ac, &RedisConnection::OnSubscriptionReply, this, static_cast<int>(argv.size()),
                                  argv.data(), lengths.data());
        }
        if (onReady) onReady();
    });
    loop_.After(kConnectTimeout, [this, alive = alive_, ac] {
        if (!*alive || ac_ != ac || ready_) return;
        Lost("no answer within " + std::to_string(kConnectTimeout.count() / 1000) + " s");
        ac_ = nullptr;
        redisAsyncFree(ac);
        ScheduleReconnect();
    });
}

void RedisConnection::OnConnected(int status) {
    if (status == REDIS_OK) return;  // ready once PING (and AUTH, SELECT) answered
    // hiredis frees the context right after this, without a disconnect callback.
    const std::string why = ac_ && ac_->errstr[0] ? ac_->errstr : "connection failed";
    ac_ = nullptr;
    Lost(why);
    ScheduleReconnect();
}

void RedisConnection::OnDisconnected(int status) {
    const std::string why = status == REDIS_OK ? "closed" : (ac_ && ac_->errstr[0] ? ac_->errstr : "connection lost");
    ac_ = nullptr;
    if (stopping_) return;
    Lost(why);
    ScheduleReconnect();
}

void RedisConnection::Lost(const std::string& why) {
    const bool wasReady = ready_;
    ready_ = false;
    if (stopping_) return;
    // The first failure is an error; the retries while Redis stays away are quiet.
    if (wasReady || backoff_.count() == 0) {
        std::ostringstream msg;
        msg << "Redis " << name_ << " connection to " << endpoint_.Shown() << " failed: " << why << "; retrying.";
        log_(Error, msg.str());
    }
    if (wasReady && onLost) onLost(why);
}

void RedisConnection::ScheduleReconnect() {
    if (stopping_) return;
    backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, std::chrono::milliseconds(kMaxBackoff));
    loop_.After(backoff_, [this, alive = alive_] {
        if (*alive) Connect();
    });
}

void RedisConnection::Command(const std::vector<std::string>& args, Done done) {
    if (!ac_) {
        if (done) done(RedisReply::Failure("not connected to Redis"));
        return;
    }
    std::vector<size_t> lengths;
    auto argv = Argv(args, lengths);
    auto* p = new Pending{this, alive_, std::move(done)};
    if (redisAsyncCommandArgv(ac_, &OnCommandReply, p, static_cast<int>(argv.size()), argv.data(), lengths.data()) !=
        REDIS_OK) {
        std::unique_ptr<Pending> owned(p);
        if (owned->done) owned->done(RedisReply::Failure("Redis connection is closing"));
    }
}

void RedisConnection::Subscribe(std::vector<std::string> channels, OnMessage onMessage) {
    channels_ = std::move(channels);
    onMessage_ = std::move(onMessage);
}

void RedisConnection::OnSubscriptionReply(redisAsyncContext* ac, void* reply, void* privdata) {
    auto* self = static_cast<RedisConnection*>(privdata);
    auto* r = static_cast<redisReply*>(reply);
    if (!r || !*self->alive_ || self->ac_ != ac) return;
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 3) return;
    const redisReply* kind = r->element[0];
    if (kind->type != REDIS_REPLY_STRING || std::string(kind->str, kind->len) != "message") return;
    if (!self->onMessage_) return;
    self->onMessage_(std::string(r->element[1]->str, r->element[1]->len),
                     std::string(r->element[2]->str, r->element[2]->len));
}

}  // namespace brelin::server
