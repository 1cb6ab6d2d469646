#include "sites/postgresql_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace {

using parsed_options = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

// libpq's reading of a connection string or URI; none when it cannot read
// it. Its own message is not kept: it may quote the string, password and
// all.
parsed_options parsed(const std::string& conninfo) {
    char* error = nullptr;
    parsed_options options(PQconninfoParse(conninfo.c_str(), &error), PQconninfoFree);
    PQfreemem(error);
    return options;
}

// Whether a database name is itself a connection string, as libpq would
// take it when asked to expand one.
bool looks_like_conninfo(std::string_view value) {
    return value.find('=') != std::string_view::npos || value.starts_with("postgresql://") ||
           value.starts_with("postgres://");
}

// The first keyword that libpq marks secret (password, sslpassword) given
// any value at all, also an empty one after a real one (the last of a
// repeated keyword wins), in a URI's query or in a database name that is a
// connection string of its own.
std::optional<std::string> password_keyword(const PQconninfoOption* options, int depth = 0) {
    for (const PQconninfoOption* o = options; o->keyword; ++o) {
        if (!o->val) continue;
        if (o->dispchar && o->dispchar[0] == '*') return o->keyword;
        if (depth == 0 && std::string_view(o->keyword) == "dbname" && looks_like_conninfo(o->val)) {
            auto inner = parsed(o->val);
            if (inner) {
                if (auto found = password_keyword(inner.get(), 1)) return found;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

// A password belongs in libpq's password file or its environment, never on
// a command line that every user of the machine can read; and a message
// never repeats the string, which may hold one.
std::optional<failure> check_conninfo(const std::string& conninfo) {
    auto options = parsed(conninfo);
    if (!options) {
        return "--to is not a connection string or URI that libpq can read (not repeated here: it may hold a "
               "password)";
    }
    auto keyword = password_keyword(options.get());
    if (!keyword) return std::nullopt;
    return "--to holds a password (" + *keyword +
           "); leave it out and give it where libpq looks for one, such as the password file (~/.pgpass, or the "
           "file named by PGPASSFILE)";
}

std::vector<std::pair<std::string, std::string>> connection_settings(const std::string& conninfo) {
    std::vector<std::pair<std::string, std::string>> settings;
    auto options = parsed(conninfo);
    if (!options) return settings;
    bool timeout = false;
    for (const PQconninfoOption* o = options.get(); o->keyword; ++o) {
        if (!o->val) continue;
        settings.emplace_back(o->keyword, o->val);
        timeout = timeout || std::string_view(o->keyword) == "connect_timeout";
    }
    if (!timeout) settings.emplace_back("connect_timeout", std::to_string(default_connect_timeout));
    return settings;
}

result<connection_ptr> connect_server(const std::vector<std::pair<std::string, std::string>>& settings) {
    std::vector<const char*> keywords, values;
    for (const auto& [keyword, value] : settings) {
        keywords.push_back(keyword.c_str());
        values.push_back(value.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    // The settings as parsed: a database name is never taken for another
    // connection string.
    connection_ptr connection(PQconnectdbParams(keywords.data(), values.data(), 0));
    if (!connection) return failure("cannot connect to the PostgreSQL server: out of memory");
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        return failure("cannot connect to the PostgreSQL server (" + server_name(connection.get()) +
                       "): " + first_line(PQerrorMessage(connection.get())));
    }
    PQsetNoticeProcessor(connection.get(), [](void*, const char*) {}, nullptr);
    if (PQsetClientEncoding(connection.get(), "UTF8") != 0) {
        return server_failure(connection.get(), "set the client encoding", "");
    }
    return connection;
}

std::string server_name(const PGconn* connection) {
    const char* host = PQhost(connection);
    const char* database = PQdb(connection);
    return "database " + std::string(database && *database ? database : "(the default)") + " on " +
           std::string(host && *host ? host : "the default host");
}

std::string first_line(const char* message) {
    std::string text = message ? message : "";
    auto end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

failure server_failure(const PGconn* connection, std::string_view what, std::string_view table,
                       const PGresult* result) {
    const char* message = result ? PQresultErrorMessage(result) : nullptr;
    if (!message || !*message) message = PQerrorMessage(connection);
    const std::string where = table.empty() ? "" : " (table " + std::string(table) + ")";
    return "the PostgreSQL server could not " + std::string(what) + where + ": " + first_line(message);
}

result<result_ptr> run_statement(PGconn* connection, const statement& s, ExecStatusType expected,
                                 std::string_view table, std::string_view what) {
    std::vector<const char*> values;
    for (const std::string& p : s.parameters) values.push_back(p.c_str());
    result_ptr result(PQexecParams(connection, s.sql.c_str(), static_cast<int>(values.size()), nullptr,
                                   values.data(), nullptr, nullptr, 0));
    if (PQresultStatus(result.get()) != expected) return server_failure(connection, what, table, result.get());
    return result;
}

void append_copy_value(std::string& out, std::string_view value) {
    std::size_t plain = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        const char* escape = c == '\\' ? "\\\\" : c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : nullptr;
        if (!escape) continue;
        out.append(value, plain, i - plain);
        out += escape;
        plain = i + 1;
    }
    out.append(value, plain);
}

result<unique_file> unnamed_temporary_file() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string dir = tmpdir && *tmpdir ? tmpdir : "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {  // a file system without unnamed files
        std::string name = dir + "/prisoner-record-export.XXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) unlink(name.c_str());
    }
    if (fd < 0) return failure(io_error{"a temporary file in " + dir, "open", errno});
    return unique_file(fd, "the temporary file in " + dir);
}

namespace {

// What COPY's text format writes after a backslash, and what it stands for.
char unescaped(char c) {
    switch (c) {
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        case 'v': return '\v';
        default: return c;
    }
}

}  // namespace

void split_copy_row(std::string_view row, std::vector<std::optional<std::string>>& values) {
    values.clear();
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = std::min(row.find('\t', at), row.size());
        const std::string_view raw = row.substr(at, end - at);
        if (raw == "\\N") {
            values.emplace_back();
        } else {
            std::string value;
            value.reserve(raw.size());
            for (std::size_t i = 0; i < raw.size(); ++i) {
                value += raw[i] == '\\' && i + 1 < raw.size() ? unescaped(raw[++i]) : raw[i];
            }
            values.emplace_back(std::move(value));
        }
        if (end == row.size()) return;
        at = end + 1;
    }
}
