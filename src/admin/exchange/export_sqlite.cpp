// export --format sqlite: a new database file with one table and an index
// on the ID, built in one transaction through one prepared statement.
#include <sqlite3.h>

#include <utility>

#include "exchange/export_formats.hpp"
#include "exchange/export_sql.hpp"

namespace {

class sqlite_writer final : public record_writer {
public:
    sqlite_writer(output_file file, std::string table) : file_(std::move(file)), table_(std::move(table)) {}

    ~sqlite_writer() override {
        sqlite3_finalize(insert_);
        sqlite3_close(db_);  // an unfinished file is removed by file_
    }

    std::optional<failure> open() {
        // One connection used by one thread: no locking inside SQLite, and
        // no memory statistics (each allocation would take a lock).
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        if (sqlite3_open_v2(file_.temp_path().c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            return sqlite_failure("open");
        }
        // The file is new and is renamed into place only when complete, so
        // SQLite needs no journal and no syncs of its own: a failure leaves
        // nothing, and the rename comes after one fsync of the whole file.
        const std::string setup =
            "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA locking_mode = EXCLUSIVE;"
            "BEGIN;"
            "CREATE TABLE " + quoted_identifier(table_) + " (" + column_definitions("INTEGER PRIMARY KEY") + ");";
        if (auto failed = exec(setup)) return failed;
        std::string insert = "INSERT INTO " + quoted_identifier(table_) + " (" + column_names() + ") VALUES (?";
        for (std::size_t i = 0; i < record_field_count; ++i) insert += ", ?";
        insert += ")";
        if (sqlite3_prepare_v3(db_, insert.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &insert_, nullptr) != SQLITE_OK) {
            return sqlite_failure("prepare");
        }
        return std::nullopt;
    }

    std::optional<failure> write(std::uint64_t number, const field_values& values) override {
        sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(number));
        for (std::size_t i = 0; i < record_field_count; ++i) {
            sqlite3_bind_text(insert_, static_cast<int>(i + 2), values[i].data(),
                              static_cast<int>(values[i].size()), SQLITE_STATIC);
        }
        const int result = sqlite3_step(insert_);
        sqlite3_reset(insert_);
        if (result != SQLITE_DONE) return sqlite_failure("insert");
        return std::nullopt;
    }

    std::optional<failure> finish() override {
        const std::string index = "CREATE INDEX " + quoted_identifier(table_ + "_pri_id") + " ON " +
                                  quoted_identifier(table_) + " (pri_id); COMMIT;";
        if (auto failed = exec(index)) return failed;
        sqlite3_finalize(std::exchange(insert_, nullptr));
        if (sqlite3_close(std::exchange(db_, nullptr)) != SQLITE_OK) return file_.temp_path() + ": close failed";
        return file_.commit();
    }

private:
    std::optional<failure> exec(const std::string& sql) {
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return std::nullopt;
        return sqlite_failure("write");
    }

    failure sqlite_failure(std::string_view what) const {
        return file_.path() + ": SQLite could not " + std::string(what) + ": " +
               (db_ ? sqlite3_errmsg(db_) : "out of memory");
    }

    output_file file_;
    std::string table_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

}  // namespace

result<std::unique_ptr<record_writer>> make_sqlite_writer(const export_options& options, output_file file) {
    auto writer = std::make_unique<sqlite_writer>(std::move(file), options.to.table_name());
    if (auto failed = writer->open()) return *failed;
    return std::unique_ptr<record_writer>(std::move(writer));
}
