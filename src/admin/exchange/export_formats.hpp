// The export's options and the writers of its formats, each taking the
// records' text (record_text.hpp) one record at a time. find's CSV is the
// export's.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/output.hpp"
#include "base/result.hpp"
#include "exchange/export_sql.hpp"
#include "exchange/record_text.hpp"
#include "record.hpp"

enum class export_format { csv, jsonl, sqlite, postgresql };

struct export_options {
    export_format format = export_format::csv;
    std::string output;                   // -o FILE; standard output when empty
    // --to and --site for postgresql, --table for the databases, and the
    // register's 8-bit encoding for every format
    table_destination to;
    std::string identity;                 // with --site: the register's (register_identity.hpp)
    bool spreadsheet = false;             // csv for reading in a spreadsheet
    bool force = false;                   // replace an existing -o FILE
};

// A format's writer. write() is called once per record in register order,
// with the record's number from 1 (for a site's rows, the occurrence of its
// ID instead); finish() completes the export. A writer destroyed without
// finish() leaves nothing behind.
class record_writer {
public:
    virtual ~record_writer() = default;
    virtual std::optional<failure> write(std::uint64_t number, const field_values& values) = 0;
    virtual std::optional<failure> finish() = 0;
};

// CSV (a header row, then the records; bytes as given) and JSON Lines, to
// the file or to standard output. `spreadsheet`: CSV for reading in a
// spreadsheet (a byte-order mark, and a ' before a cell a spreadsheet
// would take for a formula). On a terminal, stored text is shown safely.
std::unique_ptr<record_writer> make_csv_writer(std::optional<output_file> file, bool spreadsheet);
std::unique_ptr<record_writer> make_jsonl_writer(std::optional<output_file> file);

// Appends a record's eighteen values as one JSON object, its keys the
// field names in record order (no newline after it): the JSON Lines
// writer's object, also diff's.
void append_json_record(std::string& out, const field_values& values);

// The SQLite writer (export_sqlite.cpp), ready to take the rows once made;
// the PostgreSQL one is a site's (sites/export_postgresql.hpp).
result<std::unique_ptr<record_writer>> make_sqlite_writer(const export_options& options, output_file file);
