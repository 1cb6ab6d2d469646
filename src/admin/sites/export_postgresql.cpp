// export --format postgresql: in one transaction the table is created when
// absent, emptied, and loaded with COPY, so that other clients see either
// the old rows or the new ones (TRUNCATE makes them wait for the commit).
// With --site the table is one of sites' rows, and only that site's rows
// are replaced (site_table.hpp).
//
// The network never holds up the session. The connection is made, and the
// table made ready, before the snapshot is taken, with a time limit on
// connecting (connect_timeout, 10 s unless the connection string gives
// one). While the snapshot is held the rows go out only as fast as the
// socket takes them without waiting; what the server has not taken yet
// goes to a spool, an unnamed temporary file, and is sent once the
// snapshot is released.
#include "sites/export_postgresql.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "exchange/export_sql.hpp"
#include "sites/postgresql_client.hpp"
#include "sites/site_table.hpp"

namespace {

constexpr std::size_t send_at = std::size_t{64} << 10;

// The rows the server has not taken yet while the snapshot is held: an
// unnamed file in the temporary directory ($TMPDIR, or /tmp), gone once
// closed, also when the tool is killed. Written at its end, read from its
// start.
class spool {
public:
    bool empty() const { return read_ == written_; }

    std::optional<failure> append(std::string_view bytes) {
        if (!file_) {
            auto opened = unnamed_temporary_file();
            if (!opened) return opened.why();
            file_ = std::move(*opened);
        }
        if (auto failed = write_all(file_, bytes.data(), bytes.size())) return failure(*failed);
        written_ += static_cast<off_t>(bytes.size());
        return std::nullopt;
    }

    // The next piece of at most `size` bytes into `out`.
    std::optional<failure> next(std::string& out, std::size_t size) {
        out.resize(std::min<std::size_t>(size, static_cast<std::size_t>(written_ - read_)));
        std::size_t got = 0;
        while (got < out.size()) {
            const ssize_t n = pread(file_.fd(), out.data() + got, out.size() - got, read_ + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return failure(io_error{file_.name(), "read", n < 0 ? errno : EIO});
            got += static_cast<std::size_t>(n);
        }
        read_ += static_cast<off_t>(got);
        return std::nullopt;
    }

private:
    unique_file file_;
    off_t written_ = 0;
    off_t read_ = 0;
};

class postgresql_writer final : public record_writer {
public:
    // With a site, the table is one of sites' rows (site_table.hpp), and
    // only that site's rows are replaced.
    postgresql_writer(const export_options& options)
        : table_(options.to.table_name()),
          site_name_(options.to.site),
          identity_(options.identity),
          replace_site_(options.to.replace_site) {
        buffer_.reserve(send_at + 64 * 1024);
    }

    std::optional<failure> connect(const std::vector<std::pair<std::string, std::string>>& settings) {
        auto connected = connect_server(settings);
        if (!connected) return connected.why();
        connection_ = std::move(*connected);
        // Rows queue in the socket while the server takes the ones before.
        const int send_buffer = 4 << 20;
        setsockopt(PQsocket(connection_.get()), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        if (auto failed = site_name_.empty() ? replace_table() : replace_site_rows()) return failed;
        // Until the snapshot is released, rows go out without waiting.
        if (PQsetnonblocking(connection_.get(), 1) != 0) return server_failure("send the rows");
        return std::nullopt;
    }

    std::optional<failure> replace_site_rows() {
        auto begun = site_transaction::begin(connection_.get(), table_, site_name_, identity_);
        if (!begun) return begun.why();
        if (auto refused = begun->claim(replace_site_)) return refused;
        site_.emplace(std::move(*begun));
        return site_->start_load();
    }

    std::optional<failure> replace_table() {
        const std::string table = quoted_identifier(table_);
        // TRUNCATE in the transaction that loads the table lets COPY write
        // the rows frozen, so the server never has to revisit them. IDs
        // compare byte for byte, as the register compares them (and as
        // SQLite's text does). The table gets no index of its own: an index
        // made on it stays through later exports (TRUNCATE keeps it).
        const std::string setup = "BEGIN; CREATE TABLE IF NOT EXISTS " + table + " (" +
                                  column_definitions("bigint NOT NULL", " COLLATE \"C\"") + ");";
        if (auto failed = exec(setup, PGRES_COMMAND_OK)) return failed;
        // Emptied, a table of sites' rows would lose every site's.
        auto of_sites = has_site_column(connection_.get(), table_);
        if (!of_sites) return of_sites.why();
        if (*of_sites) {
            return "table " + table_ + " holds the rows of sites (it has a site column); export to it with --site NAME";
        }
        if (auto failed = exec("TRUNCATE " + table, PGRES_COMMAND_OK)) return failed;
        const std::string copy = "COPY " + table + " (" + column_names() + ") FROM STDIN WITH (FREEZE)";
        return exec(copy, PGRES_COPY_IN);
    }

    std::string server() const { return server_name(connection_.get()); }

    std::optional<failure> write(std::uint64_t number, const field_values& values) override {
        ++rows_;
        if (site_) {
            site_->append_row_start(buffer_, static_cast<std::uint32_t>(number));
        } else {
            buffer_ += std::to_string(number);
        }
        for (std::string_view value : values) {
            buffer_ += '\t';
            append_copy_value(buffer_, value);
        }
        buffer_ += '\n';
        return buffer_.size() < send_at ? std::nullopt : send_or_spool();
    }

    // The snapshot has been released: the rest goes out, waiting as long as
    // the server takes.
    std::optional<failure> finish() override {
        if (auto failed = wait_until_sent()) return failed;
        if (PQsetnonblocking(connection_.get(), 0) != 0) return server_failure("send the rows");
        std::string piece;
        while (!spool_.empty()) {
            if (auto failed = spool_.next(piece, send_at)) return failed;
            if (auto failed = put(piece)) return failed;
        }
        if (auto failed = put(buffer_)) return failed;
        if (site_) {
            if (auto refused = removes_most_rows()) return refused;
            if (auto failed = site_->end_copy()) return failed;
            return site_->commit(new_token(), rows_);
        }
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
        if (connection_) PQsetnonblocking(connection_.get(), 0);
        if (connection_ && copying_) PQputCopyEnd(connection_.get(), "export abandoned");
    }

private:
    // A site's rows going from as many as it counted to far fewer, unless
    // --replace-site: refused before anything is committed.
    std::optional<failure> removes_most_rows() const {
        const std::uint64_t before = site_->sent_records();
        if (replace_site_ || rows_ >= before || !removes_most(before - rows_, before)) return std::nullopt;
        return "the export would leave " + std::to_string(rows_) + " of the " + std::to_string(before) + " rows of " +
               site_->where() + "; nothing was exported; --replace-site writes it all the same";
    }

    // A full piece: to the server when it has taken everything before (and
    // so the spool is empty), to the spool otherwise; then as much of the
    // spool as the server takes without waiting.
    std::optional<failure> send_or_spool() {
        auto idle = all_sent();
        if (!idle) return idle.why();
        if (*idle && spool_.empty()) {
            if (auto failed = put(buffer_)) return failed;
        } else if (auto failed = spool_.append(buffer_)) {
            return failed;
        }
        buffer_.clear();
        std::string piece;
        for (;;) {
            auto sent = all_sent();
            if (!sent) return sent.why();
            if (!*sent || spool_.empty()) return std::nullopt;
            if (auto failed = spool_.next(piece, send_at)) return failed;
            if (auto failed = put(piece)) return failed;
        }
    }

    // Whether libpq has handed everything queued to the socket.
    result<bool> all_sent() {
        const int pending = PQflush(connection_.get());
        if (pending < 0) return server_failure("send the rows");
        return pending == 0;
    }

    std::optional<failure> wait_until_sent() {
        for (;;) {
            auto sent = all_sent();
            if (!sent) return sent.why();
            if (*sent) return std::nullopt;
            pollfd socket{PQsocket(connection_.get()), POLLIN | POLLOUT, 0};
            if (poll(&socket, 1, -1) < 0 && errno != EINTR) return server_failure("send the rows");
            // The server may speak meanwhile (an error that ends the load).
            if ((socket.revents & POLLIN) && PQconsumeInput(connection_.get()) == 0) {
                return server_failure("send the rows");
            }
        }
    }

    std::optional<failure> put(std::string& piece) {
        if (piece.empty()) return std::nullopt;
        if (PQputCopyData(connection_.get(), piece.data(), static_cast<int>(piece.size())) != 1) {
            return server_failure("send the rows");
        }
        piece.clear();
        return std::nullopt;
    }

    std::optional<failure> exec(const std::string& sql, ExecStatusType expected) {
        result_ptr result(PQexec(connection_.get(), sql.c_str()));
        if (PQresultStatus(result.get()) != expected) return server_failure("write the table", result.get());
        copying_ = expected == PGRES_COPY_IN;
        return std::nullopt;
    }

    failure server_failure(std::string_view what, const PGresult* result = nullptr) const {
        return ::server_failure(connection_.get(), what, table_, result);
    }

    std::string table_;
    std::string site_name_;
    std::string identity_;
    bool replace_site_;
    connection_ptr connection_;
    std::optional<site_transaction> site_;  // with a site; goes before the connection
    std::string buffer_;
    spool spool_;
    std::uint64_t rows_ = 0;
    bool copying_ = false;
};

}  // namespace

result<postgresql_load> make_postgresql_writer(const export_options& options) {
    auto writer = std::make_unique<postgresql_writer>(options);
    if (auto failed = writer->connect(connection_settings(options.to.conninfo))) return *failed;
    std::string destination = (options.to.site.empty() ? "" : "site " + options.to.site + " of ") + "table " +
                              options.to.table_name() + " in " + writer->server();
    return postgresql_load{std::move(writer), std::move(destination)};
}
