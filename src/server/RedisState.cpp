#include "server/RedisState.h"

#include <sstream>

#include "server/Crypto.h"

namespace brelin::server {

namespace {

const std::string kPrefix = "orlith:";

std::string DeskKey(const std::string& id) {
    return kPrefix + "desk:" + id;
}
std::string OnlineKey(const std::string& id) {
    return kPrefix + "online:" + id;
}

// Known identity: the same Desk ID when the stored token hash matches; refreshes its expiry.
const char* const kRegisterKnown = R"(
local h = redis.call('HGET', KEYS[1], 'token')
if h and h == ARGV[1] then
  redis.call('HSET', KEYS[1], 'seen', ARGV[2])
  if tonumber(ARGV[3]) > 0 then redis.call('EXPIRE', KEYS[1], ARGV[3]) else redis.call('PERSIST', KEYS[1]) end
  return 1
end
return 0)";

// A new Desk ID, unless another desk has it.
const char* const kRegisterNew = R"(
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
redis.call('HSET', KEYS[1], 'token', ARGV[1], 'created', ARGV[2], 'seen', ARGV[2])
if tonumber(ARGV[3]) > 0 then redis.call('EXPIRE', KEYS[1], ARGV[3]) end
return 1)";

// The desk is online at (instance, connection) with a new PIN and no viewer; returns where it was.
const char* const kOnline = R"(
local prev = redis.call('HMGET', KEYS[1], 'inst', 'conn')
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], 'inst', ARGV[1], 'conn', ARGV[2], 'pin', ARGV[3], 'session', '')
redis.call('PEXPIRE', KEYS[1], ARGV[4])
if prev[1] then return {prev[1], prev[2]} end
return {})";

const char* const kOffline = R"(
local v = redis.call('HMGET', KEYS[1], 'inst', 'conn')
if v[1] == ARGV[1] and v[2] == ARGV[2] then redis.call('DEL', KEYS[1]) return 1 end
return 0)";

const char* const kReassert = R"(
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
redis.call('HSET', KEYS[1], 'inst', ARGV[1], 'conn', ARGV[2], 'pin', ARGV[3], 'session', ARGV[4])
redis.call('PEXPIRE', KEYS[1], ARGV[5])
return 1)";

// Lockouts, back-off, PIN and the one-viewer rule in one step. The same work and the same
// answer for an unknown desk and a wrong PIN; failures count against the address and the desk.
const char* const kJoin = R"(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local window = tonumber(ARGV[1])
local wellFormed = ARGV[6] == '1'
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - window)
if wellFormed then redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now - window) end
if redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[2]) or
   (wellFormed and redis.call('ZCARD', KEYS[2]) >= tonumber(ARGV[3])) then
  return {'locked'}
end
if wellFormed then
  local untilMs = tonumber(redis.call('HGET', KEYS[3], 'until') or '0')
  if now < untilMs then return {'backoff'} end
end
local e = {false, false, false, false}
if wellFormed then e = redis.call('HMGET', KEYS[4], 'inst', 'conn', 'pin', 'session') end
local live = redis.call('EXISTS', ARGV[7] .. (e[1] or '-')) == 1
local usable = e[3] and e[3] ~= '' and live
if not (usable and e[3] == ARGV[4]) then
  redis.call('ZADD', KEYS[1], now, ARGV[5])
  redis.call('PEXPIRE', KEYS[1], window)
  if wellFormed then
    redis.call('ZADD', KEYS[2], now, ARGV[5])
    redis.call('PEXPIRE', KEYS[2], window)
  end
  return {'invalid'}
end
if e[4] and e[4] ~= '' then return {'busy'} end
redis.call('HSET', KEYS[4], 'session', ARGV[5])
return {'paired', e[1], e[2]})";

const char* const kAccepted = R"(
if redis.call('HGET', KEYS[1], 'session') == ARGV[1] then redis.call('HSET', KEYS[1], 'pin', '') end
return 0)";

const char* const kUnpaired = R"(
if redis.call('HGET', KEYS[1], 'session') == ARGV[1] then redis.call('HSET', KEYS[1], 'session', '') end
return 0)";

const char* const kRejected = R"(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local base, max, window = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3])
local n = tonumber(redis.call('HGET', KEYS[1], 'n') or '0')
local last = tonumber(redis.call('HGET', KEYS[1], 'last') or '0')
if n > 0 and now - last > window then n = 0 end
n = n + 1
local wait = base
for i = 2, n do if wait < max then wait = wait * 2 end end
if wait > max then wait = max end
redis.call('HSET', KEYS[1], 'n', n, 'last', now, 'until', now + wait)
redis.call('PEXPIRE', KEYS[1], window + wait)
return wait)";

std::vector<std::string> Eval(const char* script, std::initializer_list<std::string> keys,
                              std::initializer_list<std::string> args) {
    std::vector<std::string> argv = {"EVAL", script, std::to_string(keys.size())};
    argv.insert(argv.end(), keys);
    argv.insert(argv.end(), args);
    return argv;
}

}  // namespace

const char* const kRedisGoodbyeChannel = "orlith:goodbye";

std::string RedisInstanceKey(const std::string& instance) {
    return kPrefix + "inst:" + instance;
}

std::string RedisBusChannel(const std::string& instance) {
    return kPrefix + "bus:" + instance;
}

// ---------------------------------------------------------------------------------------------

RedisRegistry::RedisRegistry(RedisConnection& redis, int64_t expirySeconds, LogSink log)
    : redis_(redis), expirySeconds_(expirySeconds), log_(log ? std::move(log) : LogSink(LogDirect)) {}

void RedisRegistry::Register(const std::string& askedId, const std::string& askedToken, int64_t unixSeconds,
                             std::function<void(Registration)> done) {
    if (askedId.empty()) return RegisterNew(unixSeconds, 0, std::move(done));
    redis_.Command(Eval(kRegisterKnown, {DeskKey(askedId)},
                        {Sha256Hex(askedToken), std::to_string(unixSeconds), std::to_string(expirySeconds_)}),
                   [this, askedId, askedToken, unixSeconds, done = std::move(done)](const RedisReply& r) mutable {
                       if (r.error()) {
                           Registration failed;
                           failed.error = "Desk store lookup failed: Redis: " + r.str;
                           return done(std::move(failed));
                       }
                       if (r.integer == 1) {
                           Registration reused;
                           reused.ok = reused.reused = true;
                           reused.deskId = askedId;
                           reused.token = askedToken;
                           return done(std::move(reused));
                       }
                       RegisterNew(unixSeconds, 0, std::move(done));
                   });
}

void RedisRegistry::RegisterNew(int64_t unixSeconds, int attempt, std::function<void(Registration)> done) {
    const std::string id = std::to_string(100000000 + RandomBelow(900000000));
    const std::string token = RandomHex(32);
    redis_.Command(Eval(kRegisterNew, {DeskKey(id)},
                        {Sha256Hex(token), std::to_string(unixSeconds), std::to_string(expirySeconds_)}),
                   [this, id, token, unixSeconds, attempt, done = std::move(done)](const RedisReply& r) mutable {
                       Registration out;
                       if (r.error()) {
                           out.error = "Desk store write failed: Redis: " + r.str;
                           return done(std::move(out));
                       }
                       if (r.integer != 1) {
                           if (attempt < 100) return RegisterNew(unixSeconds, attempt + 1, std::move(done));
                           out.error = "Desk store write failed: no free Desk ID found";
                           return done(std::move(out));
                       }
                       out.ok = true;
                       out.deskId = id;
                       out.token = token;
                       done(std::move(out));
                   });
}

void RedisRegistry::Refresh(std::vector<std::string> deskIds, int64_t) {
    if (expirySeconds_ <= 0) return;
    for (const auto& id : deskIds) redis_.Command({"EXPIRE", DeskKey(id), std::to_string(expirySeconds_)}, nullptr);
}

// ---------------------------------------------------------------------------------------------

RedisDirectory::RedisDirectory(EventLoop& loop, RedisConnection& redis, DirectoryLimits limits, LogSink log)
    : loop_(loop),
      redis_(redis),
      limits_(limits),
      log_(log ? std::move(log) : LogSink(LogDirect)),
      instance_(RandomHex(8)) {}

RedisDirectory::~RedisDirectory() = default;

void RedisDirectory::Announce() {
    redis_.Command({"SET", RedisInstanceKey(instance_), "1", "PX", "5000"}, nullptr);
}

void RedisDirectory::Shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    redis_.Command({"DEL", RedisInstanceKey(instance_)}, nullptr);
    redis_.Command({"PUBLISH", kRedisGoodbyeChannel, instance_}, nullptr);
}

void RedisDirectory::Tick(int64_t) {
    if (shutDown_) return;
    Announce();
    for (const auto& instance : watched_) {
        redis_.Command({"EXISTS", RedisInstanceKey(instance)}, [this, instance](const RedisReply& r) {
            if (r.error() || r.integer != 0 || !watched_.count(instance)) return;
            watched_.erase(instance);
            std::ostringstream msg;
            msg << "Instance " << instance << " stopped answering; its sessions here end.";
            log_(Warn, msg.str());
            if (onInstanceDown) onInstanceDown(instance);
        });
    }
}

void RedisDirectory::Watch(const std::string& instance) {
    if (instance != instance_) watched_.insert(instance);
}

void RedisDirectory::Online(const std::string& deskId, const Location& host, const std::string& pin,
                            std::function<void(bool, Location)> done) {
    redis_.Command(Eval(kOnline, {OnlineKey(deskId)},
                        {host.instance, std::to_string(host.conn), pin, std::to_string(limits_.onlineTtlMs)}),
                   [done = std::move(done)](const RedisReply& r) {
                       if (r.error()) return done(false, Location{});
                       Location previous;
                       if (r.elements.size() == 2) {
                           previous.instance = r.elements[0].str;
                           previous.conn = std::strtoull(r.elements[1].str.c_str(), nullptr, 10);
                       }
                       done(true, previous);
                   });
}

void RedisDirectory::Offline(const std::string& deskId, const Location& host) {
    redis_.Command(Eval(kOffline, {OnlineKey(deskId)}, {host.instance, std::to_string(host.conn)}), nullptr);
}

void RedisDirectory::Reassert(const std::string& deskId, const Location& host, const std::string& pin,
                              const std::string& sessionId) {
    redis_.Command(
        Eval(kReassert, {OnlineKey(deskId)},
             {host.instance, std::to_string(host.conn), pin, sessionId, std::to_string(limits_.onlineTtlMs)}),
        nullptr);
}

// A desk that moved to another instance meanwhile is renewed by both; that does no harm.
void RedisDirectory::Renew(const std::vector<std::string>& deskIds) {
    const std::string ttl = std::to_string(limits_.onlineTtlMs);
    for (const auto& id : deskIds) redis_.Command({"PEXPIRE", OnlineKey(id), ttl}, nullptr);
}

void RedisDirectory::Join(const std::string& deskId, const std::string& pin, const std::string& address,
                          const std::string& sessionId, std::function<void(JoinOutcome)> done) {
    const bool wellFormed = IsDeskIdShaped(deskId);
    // Keys of a malformed ID are never written (its failures count against the address only).
    const std::string desk = wellFormed ? deskId : std::string("-");
    redis_.Command(
        Eval(kJoin,
             {kPrefix + "fail:addr:" + address, kPrefix + "fail:desk:" + desk,
              kPrefix + "backoff:" + address + ":" + desk, OnlineKey(desk)},
             {std::to_string(limits_.pinWindowMs), std::to_string(limits_.pinFailuresPerAddress),
              std::to_string(limits_.pinFailuresPerDesk), pin, sessionId, wellFormed ? "1" : "0", kPrefix + "inst:"}),
        [done = std::move(done)](const RedisReply& r) {
            JoinOutcome out;
            if (r.error() || r.elements.empty()) {
                out.kind = JoinOutcome::Kind::Failed;
                return done(out);
            }
            const std::string& kind = r.elements[0].str;
            if (kind == "paired" && r.elements.size() == 3) {
                out.kind = JoinOutcome::Kind::Paired;
                out.host.instance = r.elements[1].str;
                out.host.conn = std::strtoull(r.elements[2].str.c_str(), nullptr, 10);
            } else if (kind == "locked") {
                out.kind = JoinOutcome::Kind::LockedOut;
            } else if (kind == "backoff") {
                out.kind = JoinOutcome::Kind::BackedOff;
            } else if (kind == "busy") {
                out.kind = JoinOutcome::Kind::Busy;
            } else if (kind == "invalid") {
                out.kind = JoinOutcome::Kind::Invalid;
            }
            done(out);
        });
}

void RedisDirectory::Accepted(const std::string& deskId, const std::string& sessionId) {
    redis_.Command(Eval(kAccepted, {OnlineKey(deskId)}, {sessionId}), nullptr);
}

void RedisDirectory::Unpaired(const std::string& deskId, const std::string& sessionId) {
    if (sessionId.empty()) return;
    redis_.Command(Eval(kUnpaired, {OnlineKey(deskId)}, {sessionId}), nullptr);
}

void RedisDirectory::Rejected(const std::string& deskId, const std::string& address) {
    redis_.Command(Eval(kRejected, {kPrefix + "backoff:" + address + ":" + deskId},
                        {std::to_string(limits_.rejectBackoffMs), std::to_string(limits_.maxRejectBackoffMs),
                         std::to_string(limits_.pinWindowMs)}),
                   nullptr);
}

// ---------------------------------------------------------------------------------------------

RedisBus::RedisBus(RedisConnection& commands, RedisConnection& subscriber, const std::string& instance)
    : commands_(commands), subscriber_(subscriber), instance_(instance) {
    subscriber_.Subscribe({RedisBusChannel(instance_), kRedisGoodbyeChannel},
                          [this](const std::string& channel, const std::string& payload) {
                              if (channel == kRedisGoodbyeChannel) {
                                  if (payload != instance_ && onGoodbye) onGoodbye(payload);
                                  return;
                              }
                              BusMessage m;
                              if (Decode(payload, m) && onMessage) onMessage(m);
                          });
}

void RedisBus::Send(const std::string& instance, BusMessage message) {
    commands_.Command({"PUBLISH", RedisBusChannel(instance), Encode(message)}, nullptr);
}

// Kind, then one line per field, then the text (which may hold anything) to the end.
std::string RedisBus::Encode(const BusMessage& m) {
    std::string out;
    out.reserve(m.text.size() + 96);
    out += static_cast<char>(m.kind);
    out += '\n';
    out += std::to_string(m.to);
    out += '\n';
    out += m.deskId;
    out += '\n';
    out += m.sessionId;
    out += '\n';
    out += m.from.instance;
    out += '\n';
    out += std::to_string(m.from.conn);
    out += '\n';
    out += m.address;
    out += '\n';
    out += m.text;
    return out;
}

bool RedisBus::Decode(const std::string& text, BusMessage& m) {
    std::string fields[7];
    size_t at = 0;
    for (auto& f : fields) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) return false;
        f = text.substr(at, nl - at);
        at = nl + 1;
    }
    if (fields[0].size() != 1 || std::string("RAVEHLD").find(fields[0][0]) == std::string::npos) return false;
    m.kind = static_cast<BusMessage::Kind>(fields[0][0]);
    m.to = std::strtoull(fields[1].c_str(), nullptr, 10);
    m.deskId = std::move(fields[2]);
    m.sessionId = std::move(fields[3]);
    m.from.instance = std::move(fields[4]);
    m.from.conn = std::strtoull(fields[5].c_str(), nullptr, 10);
    m.address = std::move(fields[6]);
    m.text = text.substr(at);
    return true;
}

}  // namespace brelin::server
