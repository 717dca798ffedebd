#pragma once

// The server's persistent record of issued Desk IDs: one row per desk with the SHA-256 of its
// registration token (the token itself is never stored), in a SQLite file. Used by one thread
// (the registry's worker); the I/O thread never touches it.
//
// Durability: write-ahead log with synchronous=FULL, so a committed transaction is on disk when
// Commit returns. NORMAL would sync only at checkpoints, and a power cut could then take back a
// Desk ID the host was already told about; with several registrations per transaction the one
// sync per commit costs little.

#include <cstdint>
#include <optional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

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
    enum class InsertResult { Inserted, Exists, Failed };
    InsertResult Insert(const std::string& deskId, const std::string& tokenHash, int64_t unixSeconds);
    bool Touch(const std::string& deskId, int64_t unixSeconds);
    // Deletes up to `limit` desks last seen before cutoff; the count, or -1 on failure.
    int64_t DeleteUnseenSince(int64_t cutoffUnixSeconds, int limit);

    bool Begin();
    bool Commit();
    void Rollback();

    std::string LastError() const;
    // The settings in force (tests check them): "wal" and 2 (FULL) once open.
    std::string JournalMode();
    int SynchronousLevel();

private:
    sqlite3_stmt* Prepare(sqlite3_stmt*& slot, const char* sql);
    bool Exec(const char* sql);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* touch_ = nullptr;
    sqlite3_stmt* expire_ = nullptr;
};

// "<user data folder>/Orlith/orlith-signal.db".
std::string DefaultDatabasePath();

}  // namespace brelin::server
