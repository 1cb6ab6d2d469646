// An SQLite database through libsqlite3, owned: a connection and its
// prepared statements, closed and finalized on every way out, and each
// failure a sentence naming the file.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

class sqlite_statement {
public:
    sqlite_statement() = default;
    sqlite_statement(sqlite3_stmt* statement) : statement_(statement) {}
    sqlite_statement(sqlite_statement&& other) noexcept;
    sqlite_statement& operator=(sqlite_statement&& other) noexcept;
    ~sqlite_statement();

    // The parameters, from 1; bytes and texts are not copied, so they must
    // stay until the statement has run.
    sqlite_statement& bind(int i, std::int64_t value);
    sqlite_statement& bind_null(int i);
    sqlite_statement& bind_blob(int i, const void* bytes, std::size_t size);
    sqlite_statement& bind_text(int i, std::string_view text);

    // One step: SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(statement_); }
    // Ready to run again, its parameters kept.
    void reset() { sqlite3_reset(statement_); }

    explicit operator bool() const { return statement_ != nullptr; }
    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    bool is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    std::string_view blob(int column) const;
    std::string_view text(int column) const;

private:
    sqlite3_stmt* statement_ = nullptr;
};

class sqlite_db {
public:
    // Opens the file with the flags of sqlite3_open_v2; the failure names
    // the file (as `name` when given: a URI's file by its path).
    static result<sqlite_db> open(const std::string& path, int flags, const std::string& name = "");
    sqlite_db(sqlite_db&& other) noexcept;
    sqlite_db& operator=(sqlite_db&&) = delete;
    ~sqlite_db();

    const std::string& path() const { return path_; }
    sqlite3* handle() const { return db_; }

    // Runs statements that return no rows.
    std::optional<failure> exec(const std::string& sql);
    result<sqlite_statement> prepare(std::string_view sql);
    // The one integer a query returns (0 when it returns no row).
    result<std::int64_t> single_integer(std::string_view sql);
    // Steps the statement through its rows, calling `take()` at each
    // (which returns false to stop), then resets it; a failed step is the
    // failure.
    template <typename Take>
    std::optional<failure> each_row(sqlite_statement& statement, Take take) {
        for (;;) {
            const int stepped = statement.step();
            if (stepped == SQLITE_ROW && take()) continue;
            statement.reset();
            if (stepped == SQLITE_ROW || stepped == SQLITE_DONE) return std::nullopt;
            return problem("read it");
        }
    }

    // What went wrong last, as a sentence naming the file: "FILE: SQLite
    // could not WHAT: its message" (or that the file is damaged or is no
    // database).
    failure problem(std::string_view what) const;

private:
    sqlite_db(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
    sqlite3* db_ = nullptr;
    std::string path_;
};
