// What the tool's PostgreSQL work shares (export --format postgresql, a
// site's table, sync): the connection and its results as owners, --to
// checked and the connection made from it, COPY's text format, and the sentences that
// say what the server refused. No sentence ever holds the connection
// string: it may hold a password.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

struct connection_closer {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct result_clearer {
    void operator()(PGresult* result) const { PQclear(result); }
};
using connection_ptr = std::unique_ptr<PGconn, connection_closer>;
using result_ptr = std::unique_ptr<PGresult, result_clearer>;

// What --to is, in the help of every command that takes it.
inline constexpr const char* conninfo_help =
    "The PostgreSQL server: a libpq connection string or URI, without a password (libpq's password file holds it)";

// What is wrong with a --to connection string as given (a usage error):
// not one libpq can read, or one holding a password; the sentence never
// repeats the string.
std::optional<failure> check_conninfo(const std::string& conninfo);

// The settings the tool connects with: the connection string's as libpq
// reads them, and connect_timeout (default_connect_timeout seconds) when it
// gives none.
inline constexpr int default_connect_timeout = 10;
std::vector<std::pair<std::string, std::string>> connection_settings(const std::string& conninfo);

// Connected with these settings (connection_settings of --to), the client
// encoding UTF-8 and the server's notices (a table that exists already)
// silenced; or "cannot connect to the PostgreSQL server (database D on
// HOST): ...".
result<connection_ptr> connect_server(const std::vector<std::pair<std::string, std::string>>& settings);

// "database D on HOST", as libpq resolved them.
std::string server_name(const PGconn* connection);

// libpq's messages end in a newline and may add a hint on further lines;
// the first line is the sentence.
std::string first_line(const char* message);

// "the PostgreSQL server could not WHAT (table T): MESSAGE", the message
// the result's, or else the connection's.
failure server_failure(const PGconn* connection, std::string_view what, std::string_view table,
                       const PGresult* result = nullptr);

// A statement and its parameters, values sent as data, never spliced into
// the text; the result when its status is the one expected, else the
// failure of `what` on the table.
struct statement {
    std::string sql;
    std::vector<std::string> parameters;
};
result<result_ptr> run_statement(PGconn* connection, const statement& s, ExecStatusType expected,
                                 std::string_view table, std::string_view what = "write the table");

// COPY's text format: a value with a backslash before what would otherwise
// end it (tab, newline, carriage return, backslash).
void append_copy_value(std::string& out, std::string_view value);

// A file of the process's own in the temporary directory ($TMPDIR, or
// /tmp) with no name, gone once closed, also when the tool is killed: for
// rows on their way to or from the server.
result<unique_file> unnamed_temporary_file();

// Reads a row of COPY's text format (without its newline) into its values,
// each unescaped; a null (\N) is none.
void split_copy_row(std::string_view row, std::vector<std::optional<std::string>>& values);
