#include "server/DeskStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/Paths.h"

namespace brelin::server {

namespace {

// Resets a cached statement on scope exit; values are always bound, never spliced in.
class Use {
public:
    explicit Use(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~Use() {
        if (stmt_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    bool ok() const { return stmt_ != nullptr; }
    void Bind(int i, const std::string& s) {
        sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    void Bind(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
    int Step() { return sqlite3_step(stmt_); }
    std::string Text(int column) {
        const unsigned char* p = sqlite3_column_text(stmt_, column);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
                 : std::string();
    }

private:
    sqlite3_stmt* stmt_;
};

}  // namespace

DeskStore::~DeskStore() {
    for (sqlite3_stmt* s : {select_, insert_, touch_, expire_}) sqlite3_finalize(s);
    if (db_) sqlite3_close(db_);
}

bool DeskStore::Open(const std::string& path, std::string* error) {
    auto fail = [&](const std::string& text) {
        if (error) *error = text;
        if (db_) {
            sqlite3_close(db_);
            db_ = nullptr;
        }
        return false;
    };
    std::error_code ec;
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
        std::filesystem::create_directories(parent, ec);
        if (ec) return fail("cannot create folder " + parent.string() + ": " + ec.message());
        std::filesystem::permissions(parent, std::filesystem::perms::owner_all, ec);
    }
    // Created here first so that it (and SQLite's log files, which copy its mode) is private.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot open " + path + ": " + std::strerror(errno));
    ::close(fd);

    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        return fail("cannot open database " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory"));
    }
    // Another process holding a write lock (a backup, an operator's sqlite3 shell) makes writes
    // wait this long, on the registry's own thread, before they fail.
    sqlite3_busy_timeout(db_, 5000);
    const char* schema =
        "CREATE TABLE IF NOT EXISTS desks ("
        " desk_id TEXT PRIMARY KEY NOT NULL,"
        " token_sha256 TEXT NOT NULL,"
        " created_at INTEGER NOT NULL,"
        " last_seen_at INTEGER NOT NULL)";
    char* message = nullptr;
    if (sqlite3_exec(db_, schema, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : "unknown error";
        sqlite3_free(message);
        return fail("database " + path + " is not usable: " + text);
    }
    if (!Exec("PRAGMA journal_mode=WAL") || JournalMode() != "wal") {
        return fail("database " + path + ": cannot use a write-ahead log: " + LastError());
    }
    if (!Exec("PRAGMA synchronous=FULL") ||
        !Exec("CREATE INDEX IF NOT EXISTS desks_last_seen ON desks(last_seen_at)")) {
        return fail("database " + path + " is not usable: " + LastError());
    }
    return true;
}

bool DeskStore::Exec(const char* sql) {
    return db_ && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

sqlite3_stmt* DeskStore::Prepare(sqlite3_stmt*& slot, const char* sql) {
    if (!slot && db_) sqlite3_prepare_v2(db_, sql, -1, &slot, nullptr);
    return slot;
}

std::string DeskStore::JournalMode() {
    sqlite3_stmt* st = nullptr;
    std::string mode;
    if (db_ && sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* p = sqlite3_column_text(st, 0);
        if (p) mode = reinterpret_cast<const char*>(p);
    }
    sqlite3_finalize(st);
    return mode;
}

int DeskStore::SynchronousLevel() {
    sqlite3_stmt* st = nullptr;
    int level = -1;
    if (db_ && sqlite3_prepare_v2(db_, "PRAGMA synchronous", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        level = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
    return level;
}

DeskStore::Result DeskStore::TokenHash(const std::string& deskId, std::string& tokenHash) {
    Use st(Prepare(select_, "SELECT token_sha256 FROM desks WHERE desk_id = ?1"));
    if (!st.ok()) return Result::Failed;
    st.Bind(1, deskId);
    int rc = st.Step();
    if (rc == SQLITE_ROW) {
        tokenHash = st.Text(0);
        return Result::Found;
    }
    return rc == SQLITE_DONE ? Result::NotFound : Result::Failed;
}

DeskStore::InsertResult DeskStore::Insert(const std::string& deskId, const std::string& tokenHash,
                                          int64_t unixSeconds) {
    Use st(Prepare(insert_,
                   "INSERT OR IGNORE INTO desks (desk_id, token_sha256, created_at, last_seen_at) "
                   "VALUES (?1, ?2, ?3, ?3)"));
    if (!st.ok()) return InsertResult::Failed;
    st.Bind(1, deskId);
    st.Bind(2, tokenHash);
    st.Bind(3, unixSeconds);
    if (st.Step() != SQLITE_DONE) return InsertResult::Failed;
    return sqlite3_changes(db_) == 1 ? InsertResult::Inserted : InsertResult::Exists;
}

bool DeskStore::Touch(const std::string& deskId, int64_t unixSeconds) {
    Use st(Prepare(touch_, "UPDATE desks SET last_seen_at = ?2 WHERE desk_id = ?1 AND last_seen_at < ?2"));
    if (!st.ok()) return false;
    st.Bind(1, deskId);
    st.Bind(2, unixSeconds);
    return st.Step() == SQLITE_DONE;
}

int64_t DeskStore::DeleteUnseenSince(int64_t cutoffUnixSeconds, int limit) {
    Use st(Prepare(expire_,
                   "DELETE FROM desks WHERE rowid IN "
                   "(SELECT rowid FROM desks WHERE last_seen_at < ?1 LIMIT ?2)"));
    if (!st.ok()) return -1;
    st.Bind(1, cutoffUnixSeconds);
    st.Bind(2, static_cast<int64_t>(limit));
    if (st.Step() != SQLITE_DONE) return -1;
    return sqlite3_changes(db_);
}

bool DeskStore::Begin() {
    return Exec("BEGIN IMMEDIATE");
}

bool DeskStore::Commit() {
    return Exec("COMMIT");
}

void DeskStore::Rollback() {
    if (db_ && !sqlite3_get_autocommit(db_)) Exec("ROLLBACK");
}

std::string DeskStore::LastError() const {
    return db_ ? sqlite3_errmsg(db_) : "database not open";
}

std::string DefaultDatabasePath() {
    return JoinPath(JoinPath(UserDataDir(), "Orlith"), "orlith-signal.db");
}

}  // namespace brelin::server
