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

// A prepared statement released on scope exit; values are always bound, never spliced in.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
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
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

DeskStore::~DeskStore() {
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
    // Created here first so that it (and SQLite's journal, which copies its mode) is private.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot open " + path + ": " + std::strerror(errno));
    ::close(fd);

    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        return fail("cannot open database " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory"));
    }
    sqlite3_busy_timeout(db_, 2000);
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
    return true;
}

DeskStore::Result DeskStore::TokenHash(const std::string& deskId, std::string& tokenHash) {
    if (!db_) return Result::Failed;
    Statement st(db_, "SELECT token_sha256 FROM desks WHERE desk_id = ?1");
    if (!st.ok()) return Result::Failed;
    st.Bind(1, deskId);
    int rc = st.Step();
    if (rc == SQLITE_ROW) {
        tokenHash = st.Text(0);
        return Result::Found;
    }
    return rc == SQLITE_DONE ? Result::NotFound : Result::Failed;
}

bool DeskStore::Insert(const std::string& deskId, const std::string& tokenHash, int64_t unixSeconds) {
    if (!db_) return false;
    Statement st(db_, "INSERT INTO desks (desk_id, token_sha256, created_at, last_seen_at) VALUES (?1, ?2, ?3, ?3)");
    if (!st.ok()) return false;
    st.Bind(1, deskId);
    st.Bind(2, tokenHash);
    st.Bind(3, unixSeconds);
    return st.Step() == SQLITE_DONE;
}

bool DeskStore::Touch(const std::string& deskId, int64_t unixSeconds) {
    if (!db_) return false;
    Statement st(db_, "UPDATE desks SET last_seen_at = ?2 WHERE desk_id = ?1");
    if (!st.ok()) return false;
    st.Bind(1, deskId);
    st.Bind(2, unixSeconds);
    return st.Step() == SQLITE_DONE;
}

std::string DeskStore::LastError() const {
    return db_ ? sqlite3_errmsg(db_) : "database not open";
}

std::string DefaultDatabasePath() {
    return JoinPath(JoinPath(UserDataDir(), "Orlith"), "orlith-signal.db");
}

}  // namespace brelin::server
