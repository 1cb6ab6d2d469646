// What the export's formats share: the records' text as a format takes
// it, and the writers of the formats. find's CSV is the export's.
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

#include "output.hpp"
#include "record.hpp"
#include "result.hpp"
#include "text_encoding.hpp"

enum class export_format { csv, jsonl, sqlite, postgresql };

struct export_options {
    export_format format = export_format::csv;
    std::string output;                   // -o FILE; standard output when empty
    std::string conninfo;                 // --to, for postgresql
    std::string table;                    // --table, for the databases
    std::string site;                     // --site, for postgresql: a site's rows of the table
    std::string identity;                 // with --site: the register's (register_identity.hpp)
    bool replace_site = false;            // with --site: this register now is the site
    std::string encoding;                 // the register's 8-bit encoding
    bool spreadsheet = false;             // csv for reading in a spreadsheet
    bool force = false;                   // replace an existing -o FILE

    std::string table_name() const { return table.empty() ? "prisoners" : table; }
};

using field_values = std::array<std::string_view, record_field_count>;

// The records with a field whose text is not valid (UTF-8, or the 8-bit
// encoding named), as check and export name them: the first few, and how
// many in all.
class invalid_text_records {
public:
    struct entry {
        std::uint64_t number;
        std::string id;  // shown safely
        std::size_t field;
        std::string stored_id;  // as stored
    };
    explicit invalid_text_records(std::size_t named) : named_(named) {}
    void add(std::uint64_t number, const rcrd& r, std::size_t field);
    // Those another part of the register found, after these.
    void absorb(const invalid_text_records& later);
    std::uint64_t count() const { return count_; }
    const std::vector<entry>& first() const { return first_; }

    // Whether other text of the register is UTF-8 beyond ASCII: then it
    // mixes UTF-8 with 8-bit text, which --encoding would not mend (it
    // would turn the UTF-8 into other characters).
    bool utf8_too = false;

private:
    std::size_t named_;
    std::uint64_t count_ = 0;
    std::vector<entry> first_;
};

// What to do about such records in a register that mixes encodings, where
// naming one would not mend them.
std::string_view mixed_text_advice();

// check's note on such records: no problem of the register's (it may hold
// any 8-bit text), but the formats that hold Unicode need its encoding
// named (the advice).
std::string not_utf8_note(const invalid_text_records& records);
inline constexpr std::string_view not_utf8_advice =
    "export --format jsonl, sqlite and postgresql need --encoding ENC, the register's 8-bit encoding (cp1252, "
    "latin1, ...)";
// The advice for these records: that one, or, in a register that mixes
// encodings, to mend them.
std::string not_utf8_advice_of(const invalid_text_records& records);

// The records of a run with a field that is not valid UTF-8, numbered from
// `first`, into `into`. A run of ASCII alone, the most common, is told by
// one look at its bytes, and so is each record of ASCII in another run.
void find_not_utf8(std::span<const rcrd> run, std::uint64_t first, invalid_text_records& into);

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
    // The records whose text failed: each of the first named on standard
    // error, and the sentence that ends the command, which says what came
    // of it ("nothing was exported").
    failure problem(const invalid_text_records& records, std::string_view outcome = "nothing was exported") const;
    // Whether a record prepared so far held UTF-8 beyond ASCII (with no
    // encoding named).
    bool saw_utf8() const { return saw_utf8_; }

private:
    form wanted_;
    std::optional<text_converter> converter_;
    std::array<std::string, record_field_count> converted_;
    bool saw_utf8_ = false;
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

// The databases' writers (export_sqlite.cpp, export_postgresql.cpp), each
// ready to take the rows once made.
result<std::unique_ptr<record_writer>> make_sqlite_writer(const export_options& options, output_file file);

// The PostgreSQL writer, connected, its transaction begun and the table
// emptied, ready to take the rows; and the table as the report names it
// ("table T in database D on HOST"). Made before the snapshot is taken: the
// rows it has not sent when the last is written wait in a spool, so that
// finish() may be called once the snapshot is released.
struct postgresql_load {
    std::unique_ptr<record_writer> writer;
    std::string destination;
};
result<postgresql_load> make_postgresql_writer(const export_options& options);

// The help of the options the PostgreSQL export and sync share.
inline constexpr const char* conninfo_help =
    "The PostgreSQL server: a libpq connection string or URI, without a password (libpq's password file holds it)";
inline constexpr const char* encoding_help =
    "The register's 8-bit encoding (cp1252, latin1, cp437, ...): its text goes out as UTF-8";
inline constexpr const char* replace_site_help =
    "This register now is the site: write its rows also where another register wrote them, or where most "
    "of them would go";

// What is wrong with a --to connection string as given (a usage error):
// not one libpq can read, or one holding a password; the sentence never
// repeats the string.
std::optional<failure> check_conninfo(const std::string& conninfo);

// The settings the export connects with: the connection string's as libpq
// reads them, and connect_timeout (default_connect_timeout seconds) when it
// gives none.
inline constexpr int default_connect_timeout = 10;
std::vector<std::pair<std::string, std::string>> connection_settings(const std::string& conninfo);
