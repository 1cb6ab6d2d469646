/*
 * Wraps libsqlite3 handles so that each has one owner, which finalizes or closes it. A connection
 * is opened, prepares statements, and those are bound, stepped and read column by column. Failures
 * on the connection become sentences built from SQLite's last error there, so the sentence must be
 * made before another call on that connection replaces the error.
 */
#include "sqlite_db.hpp"

#include <utility>

sqlite_statement::sqlite_statement(sqlite_statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)) {}

// The statement held before is finalized first, or it would leak; the self-check keeps a self-move
// from finalizing the one it is to keep.
sqlite_statement& sqlite_statement::operator=(sqlite_statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(statement_);
        statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
}

sqlite_statement::~sqlite_statement() { sqlite3_finalize(statement_); }

sqlite_statement& sqlite_statement::bind(int i, std::int64_t value) {
    sqlite3_bind_int64(statement_, i, value);
    return *this;
}

sqlite_statement& sqlite_statement::bind_null(int i) {
    sqlite3_bind_null(statement_, i);
    return *this;
}

sqlite_statement& sqlite_statement::bind_blob(int i, const void* bytes, std::size_t size) {
    sqlite3_bind_blob64(statement_, i, bytes, size, SQLITE_STATIC);
    return *this;
}

sqlite_statement& sqlite_statement::bind_text(int i, std::string_view text) {
    sqlite3_bind_text64(statement_, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    return *this;
}

// The view points into SQLite's own memory and ends with the next step, reset or finalize. NULL
// and a zero-length blob both give an empty view; is_null tells them apart.
std::string_view sqlite_statement::blob(int column) const {
    const void* bytes = sqlite3_column_blob(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    return bytes ? std::string_view(static_cast<const char*>(bytes), static_cast<std::size_t>(size)) : "";
}

std::string_view sqlite_statement::text(int column) const {
    const unsigned char* chars = sqlite3_column_text(statement_, column);
    // Asked after the text, since fetching the text may convert the value and so change its length
    // in bytes.
    const int size = sqlite3_column_bytes(statement_, column);
    return chars ? std::string_view(reinterpret_cast<const char*>(chars), static_cast<std::size_t>(size)) : "";
}

// ---------------------------------------------------------------------------

result<sqlite_db> sqlite_db::open(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // Owned before the check: SQLite usually hands back a handle even when opening fails, and it
    // must be closed as well as asked for its message.
    sqlite_db owned(db, path);
    if (opened != SQLITE_OK) return owned.problem("open it");
    sqlite3_extended_result_codes(db, 1);
    return owned;
}

sqlite_db::sqlite_db(sqlite_db&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)) {}

// With close_v2, a statement that outlives this object stays valid, and the connection is freed
// once the last one is finalized.
sqlite_db::~sqlite_db() { sqlite3_close_v2(db_); }

std::optional<failure> sqlite_db::exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return std::nullopt;
    return problem("write it");
}

result<sqlite_statement> sqlite_db::prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                           nullptr) != SQLITE_OK) {
        return problem("read it");
    }
    return sqlite_statement(statement);
}

result<std::int64_t> sqlite_db::single_integer(std::string_view sql) {
    auto statement = prepare(sql);
    if (!statement) return statement.why();
    const int stepped = statement->step();
    if (stepped == SQLITE_ROW) return statement->integer(0);
    if (stepped == SQLITE_DONE) return std::int64_t{0};
    return problem("read it");
}

failure sqlite_db::problem(std::string_view what) const {
    if (!db_) return path_ + ": SQLite could not " + std::string(what) + ": out of memory";
    // Extended codes carry the primary code in their low byte: 267 (SQLITE_CORRUPT_VTAB) & 0xFF is
    // 11, SQLITE_CORRUPT.
    const int code = sqlite3_errcode(db_) & 0xFF;
    const std::string message = sqlite3_errmsg(db_);
    if (code == SQLITE_NOTADB) return path_ + " is not an SQLite database";
    if (code == SQLITE_CORRUPT) return path_ + " is damaged (SQLite: " + message + ")";
    return path_ + ": SQLite could not " + std::string(what) + ": " + message;
}
