// export --format postgresql: in one transaction the table is created when
// absent, emptied, and loaded with COPY, so that other clients see either
// the old rows or the new ones (TRUNCATE makes them wait for the commit).
#include <libpq-fe.h>
#include <sys/socket.h>

#include <memory>

#include "export_formats.hpp"
#include "export_sql.hpp"

namespace {

struct connection_closer {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct result_clearer {
    void operator()(PGresult* result) const { PQclear(result); }
};
using connection_ptr = std::unique_ptr<PGconn, connection_closer>;
using result_ptr = std::unique_ptr<PGresult, result_clearer>;

// libpq's messages end in a newline and may add a hint on further lines;
// the first line is the sentence.
std::string first_line(const char* message) {
    std::string text = message ? message : "";
    auto end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

constexpr std::size_t send_at = std::size_t{64} << 10;

// COPY's text format: tab between columns, newline after the row, and a
// backslash before what would otherwise end a value.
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

class postgresql_writer final : public record_writer {
public:
    explicit postgresql_writer(std::string table) : table_(std::move(table)) { buffer_.reserve(send_at + 64 * 1024); }

    std::optional<failure> connect(const std::string& conninfo) {
        connection_.reset(PQconnectdb(conninfo.c_str()));
        if (!connection_) return "cannot connect to the PostgreSQL server: out of memory";
        if (PQstatus(connection_.get()) != CONNECTION_OK) {
            return "cannot connect to the PostgreSQL server: " + first_line(PQerrorMessage(connection_.get()));
        }
        // Rows queue in the socket while the server takes the ones before.
        const int send_buffer = 4 << 20;
        setsockopt(PQsocket(connection_.get()), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        // The server's notices (a table that exists already) are no news.
        PQsetNoticeProcessor(connection_.get(), [](void*, const char*) {}, nullptr);
        if (PQsetClientEncoding(connection_.get(), "UTF8") != 0) return server_failure("set the client encoding");
        const std::string table = quoted_identifier(table_);
        // TRUNCATE in the transaction that loads the table lets COPY write
        // the rows frozen, so the server never has to revisit them. IDs
        // compare byte for byte, as the register compares them (and as
        // SQLite's text does). The table gets no index of its own: an index
        // made on it stays through later exports (TRUNCATE keeps it).
        const std::string setup = "BEGIN; CREATE TABLE IF NOT EXISTS " + table + " (" +
                                  column_definitions("bigint NOT NULL", " COLLATE \"C\"") +
                                  "); TRUNCATE " + table + ";";
        if (auto failed = exec(setup, PGRES_COMMAND_OK)) return failed;
        const std::string copy = "COPY " + table + " (" + column_names() + ") FROM STDIN WITH (FREEZE)";
        return exec(copy, PGRES_COPY_IN);
    }

    std::optional<failure> write(std::uint64_t number, const field_values& values) override {
        buffer_ += std::to_string(number);
        for (std::string_view value : values) {
            buffer_ += '\t';
            append_copy_value(buffer_, value);
        }
        buffer_ += '\n';
        return buffer_.size() < send_at ? std::nullopt : send();
    }

    std::optional<failure> finish() override {
        if (auto failed = send()) return failed;
        if (PQputCopyEnd(connection_.get(), nullptr) != 1) return server_failure("end the load");
        copying_ = false;
        result_ptr result(PQgetResult(connection_.get()));
        if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) return server_failure("load the rows", result.get());
        while (result_ptr more{PQgetResult(connection_.get())}) {
        }
        return exec("COMMIT", PGRES_COMMAND_OK);
    }

    ~postgresql_writer() override {
        // An unfinished load is abandoned and the transaction rolled back
        // when the connection closes: the table stays as it was.
        if (connection_ && copying_) PQputCopyEnd(connection_.get(), "export abandoned");
    }

private:
    std::optional<failure> send() {
        if (buffer_.empty()) return std::nullopt;
        if (PQputCopyData(connection_.get(), buffer_.data(), static_cast<int>(buffer_.size())) != 1) {
            return server_failure("send the rows");
        }
        buffer_.clear();
        return std::nullopt;
    }

    std::optional<failure> exec(const std::string& sql, ExecStatusType expected) {
        result_ptr result(PQexec(connection_.get(), sql.c_str()));
        if (PQresultStatus(result.get()) != expected) return server_failure("write the table", result.get());
        copying_ = expected == PGRES_COPY_IN;
        return std::nullopt;
    }

    failure server_failure(std::string_view what, const PGresult* result = nullptr) const {
        const char* message = result ? PQresultErrorMessage(result) : nullptr;
        if (!message || !*message) message = PQerrorMessage(connection_.get());
        return "the PostgreSQL server could not " + std::string(what) + " (table " + table_ + "): " +
               first_line(message);
    }

    std::string table_;
    connection_ptr connection_;
    std::string buffer_;
    bool copying_ = false;
};

// A password belongs in libpq's password file or its environment, never on
// a command line that every user of the machine can read.
std::optional<failure> password_in(const std::string& conninfo) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (!options) {
        std::string problem = "--to is not a valid connection string: " + first_line(error);
        PQfreemem(error);
        return problem;
    }
    bool has_password = false;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (std::string_view(o->keyword) == "password" && o->val && *o->val) has_password = true;
    }
    PQconninfoFree(options);
    if (!has_password) return std::nullopt;
    return "--to holds a password; give it in the password file (~/.pgpass, or the file named by "
           "PGPASSFILE) instead of on the command line";
}

}  // namespace

std::optional<failure> check_conninfo(const std::string& conninfo) { return password_in(conninfo); }

result<std::unique_ptr<record_writer>> make_postgresql_writer(const export_options& options) {
    auto writer = std::make_unique<postgresql_writer>(options.table_name());
    if (auto failed = writer->connect(options.conninfo)) return *failed;
    return std::unique_ptr<record_writer>(std::move(writer));
}
