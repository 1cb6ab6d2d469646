// What the export's formats share: the records' text as a format takes
// it, the destination file, and the writers of the formats.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command.hpp"
#include "destination.hpp"
#include "record.hpp"
#include "storage.hpp"
#include "text_encoding.hpp"

enum class export_format { csv, jsonl, sqlite, postgresql };

struct export_options {
    export_format format = export_format::csv;
    std::string output;                   // -o FILE; standard output when empty
    std::string conninfo;                 // --to, for postgresql
    std::string table;                    // --table, for the databases
    std::string encoding;                 // the register's 8-bit encoding
    bool spreadsheet = false;             // csv for reading in a spreadsheet
    bool force = false;                   // replace an existing -o FILE

    std::string table_name() const { return table.empty() ? "prisoners" : table; }
};

using field_values = std::array<std::string_view, record_field_count>;

// The eighteen values of a record: as stored, or as UTF-8 (checked, or
// converted from the register's 8-bit encoding).
class record_text {
public:
    enum class form { as_stored, utf8 };
    record_text(form wanted, std::optional<text_converter> converter);

    // Fills `values` from r; valid until the next call. On a field that is
    // not valid in its encoding returns the field's index.
    std::optional<std::size_t> prepare(const rcrd& r, field_values& values);
    // Whether prepare can fail at all.
    bool checks() const { return wanted_ == form::utf8; }
    // The sentence for a field that failed: record number, ID and field.
    std::string problem(std::uint64_t number, const rcrd& r, std::size_t field) const;

private:
    form wanted_;
    std::optional<text_converter> converter_;
    std::array<std::string, record_field_count> converted_;
};

// The file -o names: written under a temporary name beside it, made
// durable and renamed into place only when complete, under the
// destination rules (destination.hpp); removed on every other way out. An
// existing file is replaced only with --force.
class output_file {
public:
    static std::optional<output_file> create(const std::string& path, bool replace,
                                             std::string& problem);
    int fd() const { return file_.file().fd(); }
    const std::string& path() const { return file_.path(); }
    const std::string& temp_path() const { return file_.file().name(); }
    std::optional<std::string> commit() { return file_.commit(); }

private:
    explicit output_file(destination_file file) : file_(std::move(file)) {}
    destination_file file_;
};

// Appends a record's eighteen values as one JSON object, its keys the
// field names in record order (no newline after it).
void append_json_record(std::string& out, const field_values& values);

// Writes all of text to fd; the failure names the file.
std::optional<std::string> write_text(int fd, std::string_view text, const std::string& name);

// A format's writer. write() is called once per record in register order,
// with the record's number from 1; finish() completes the export. A writer
// destroyed without finish() leaves nothing behind.
class record_writer {
public:
    virtual ~record_writer() = default;
    virtual std::optional<std::string> write(std::uint64_t number, const field_values& values) = 0;
    virtual std::optional<std::string> finish() = 0;
};

std::unique_ptr<record_writer> make_sqlite_writer(const export_options& options,
                                                  output_file file, std::string& problem);
std::unique_ptr<record_writer> make_postgresql_writer(const export_options& options,
                                                      std::string& problem);

// A table name both databases take without quoting trouble: ASCII letters,
// digits and underscores, not starting with a digit, short enough for the
// index name built from it.
bool is_plain_identifier(std::string_view name);
inline constexpr std::size_t longest_table_name = 56;

// The table both databases get: `record`, the record number from 1, then
// the eighteen fields as text columns named after them.
std::string quoted_identifier(std::string_view plain);
std::string column_names();  // record, pri_id, ..., pri_emergence
std::string column_definitions(std::string_view record_column, std::string_view id_collation = "");

// What is wrong with a --to connection string as given (a usage error):
// not one libpq can parse, or one holding a password.
std::optional<std::string> check_conninfo(const std::string& conninfo);
