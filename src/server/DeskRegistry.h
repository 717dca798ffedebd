#pragma once

// The lasting record of Desk IDs and their token hashes, behind one asynchronous interface: the
// SQLite file of one server (SqliteRegistry), or Redis shared by several (RedisRegistry). Calls
// come from the I/O thread and return at once; each completion runs later on the I/O thread,
// and only after what it reports is stored (a host is never told about a Desk ID that a crash
// could take back).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brelin::server {

struct Registration {
    bool ok = false;
    std::string deskId, token;
    bool reused = false;  // the asked ID came back (its token matched)
    std::string error;    // when !ok: why, for the log (never shown to the peer)
};

class DeskRegistry {
public:
    virtual ~DeskRegistry() = default;
    // With askedId and askedToken (both well-formed, or both empty): the same Desk ID when the
    // token's hash matches the stored one, otherwise a new Desk ID with a new token. Refreshes
    // the desk's last-seen time either way.
    virtual void Register(const std::string& askedId, const std::string& askedToken, int64_t unixSeconds,
                          std::function<void(Registration)> done) = 0;
    // Marks desks as seen now (the hub calls this for its online hosts, so that a host that
    // stays connected for months is never expired).
    virtual void Refresh(std::vector<std::string> deskIds, int64_t unixSeconds) = 0;
};

}  // namespace brelin::server
