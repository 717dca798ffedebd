#pragma once

// The server's persistent record of issued Desk IDs: one row per desk with the SHA-256 of its
// registration token (the token itself is never stored), in a SQLite file.

#include <cstdint>
#include <optional>
#include <string>

struct sqlite3;

namespace brelin::server {

class DeskStore {
public:
    DeskStore() = default;
    ~DeskStore();
    DeskStore(const DeskStore&) = delete;
    DeskStore& operator=(const DeskStore&) = delete;

    // Opens or creates the file (readable and writable by its user only). An unreadable or
    // foreign file is left untouched and reported in error.
    bool Open(const std::string& path, std::string* error);

    enum class Result { Found, NotFound, Failed };
    Result TokenHash(const std::string& deskId, std::string& tokenHash);
    // False when the ID exists already or the write fails.
    bool Insert(const std::string& deskId, const std::string& tokenHash, int64_t unixSeconds);
    bool Touch(const std::string& deskId, int64_t unixSeconds);
    std::string LastError() const;

private:
    sqlite3* db_ = nullptr;
};

// "<user data folder>/Orlith/orlith-signal.db".
std::string DefaultDatabasePath();

}  // namespace brelin::server
