// export: every whole record of one consistent snapshot of the register,
// in register order, as CSV, JSON Lines, a new SQLite database or a
// PostgreSQL table.
//
// The snapshot's shared lock holds off the session's adds and edits until
// the export is done. Nothing half made is left behind: a file goes to its
// place only when complete, the server's table changes in one transaction,
// and standard output gets nothing when a record's text is not valid.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "command.hpp"
#include "console.hpp"
#include "csv.hpp"
#include "export_formats.hpp"
#include "json.hpp"

// ---------------------------------------------------------------------------
// The records' text

record_text::record_text(form wanted, std::optional<text_converter> converter)
    : wanted_(wanted), converter_(std::move(converter)) {}

std::optional<std::size_t> record_text::prepare(const rcrd& r, field_values& values) {
    for (std::size_t i = 0; i < record_field_count; ++i) {
        std::string_view text = field_text(r, record_fields[i]);
        if (wanted_ == form::utf8) {
            if (converter_) {
                if (!converter_->convert(text, converted_[i])) return i;
                text = converted_[i];
            } else if (!is_valid_utf8(text)) {
                return i;
            }
        }
        values[i] = text;
    }
    return std::nullopt;
}

std::string record_text::problem(std::uint64_t number, const rcrd& r, std::size_t field) const {
    const std::string encoding = converter_ ? converter_->encoding() : "UTF-8";
    return "record " + std::to_string(number) + " (ID \"" + shown_safely(stored_id(r)) +
           "\"): field " + std::string(record_fields[field].name) + " is not valid " + encoding +
           "; nothing was exported";
}

// ---------------------------------------------------------------------------
// Files

std::optional<std::string> write_text(int fd, std::string_view text, const std::string& name) {
    while (!text.empty()) {
        ssize_t n = sys.write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failure_text(io_error{name, "write", n < 0 ? errno : 0});
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

std::optional<output_file> output_file::create(const std::string& path, bool replace,
                                               std::string& problem) {
    auto file = destination_file::create(path, {destination_kind::export_file, replace, {}}, problem);
    if (!file) return std::nullopt;
    return output_file(std::move(*file));
}

void append_json_record(std::string& out, const field_values& values) {
    char separator = '{';
    for (std::size_t i = 0; i < record_field_count; ++i) {
        out += separator;
        out += '"';
        out += record_fields[i].name;  // plain ASCII names
        out += "\":";
        append_json_string(out, values[i]);
        separator = ',';
    }
    out += '}';
}

// ---------------------------------------------------------------------------
// CSV and JSON Lines

namespace {

constexpr std::size_t flush_at = std::size_t{1} << 20;

// Text formats: built in a buffer, written out a megabyte at a time, to
// the -o file or through the console to standard output.
class text_writer : public record_writer {
public:
    explicit text_writer(std::optional<output_file> file) : file_(std::move(file)) {
        buffer_.reserve(flush_at + 64 * 1024);
    }

    std::optional<std::string> write(std::uint64_t, const field_values& values) override {
        append(values);
        if (buffer_.size() < flush_at) return std::nullopt;
        return flush();
    }

    std::optional<std::string> finish() override {
        if (auto failed = flush()) return failed;
        if (file_) return file_->commit();
        flush_output();
        if (std::ferror(stdout)) return std::string("cannot write standard output: ") + std::strerror(errno);
        return std::nullopt;
    }

protected:
    virtual void append(const field_values& values) = 0;
    // Standard output on a terminal: stored text is shown safely there.
    bool to_terminal() const { return !file_ && output_is_terminal(); }
    std::string buffer_;

private:
    std::optional<std::string> flush() {
        std::optional<std::string> failed;
        if (file_) {
            failed = write_text(file_->fd(), buffer_, file_->path());
        } else {
            print(buffer_);
        }
        buffer_.clear();
        return failed;
    }

    std::optional<output_file> file_;
};

// A cell a spreadsheet would take for a formula, or whose first character
// it would drop or obey.
bool looks_like_formula(std::string_view value) {
    return !value.empty() && std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos;
}

class csv_writer final : public text_writer {
public:
    csv_writer(std::optional<output_file> file, bool spreadsheet)
        : text_writer(std::move(file)), spreadsheet_(spreadsheet), on_terminal_(to_terminal()) {
        if (spreadsheet_) buffer_ += "\xEF\xBB\xBF";
        field_values names;
        for (std::size_t i = 0; i < record_field_count; ++i) names[i] = record_fields[i].name;
        append_csv_record(buffer_, names);
    }

private:
    void append(const field_values& values) override {
        if (!spreadsheet_ && !on_terminal_) {
            append_csv_record(buffer_, values);
            return;
        }
        field_values changed = values;
        for (std::size_t i = 0; i < record_field_count; ++i) {
            if (on_terminal_) {
                changed_[i] = shown_safely(values[i]);
            } else if (looks_like_formula(values[i])) {
                changed_[i] = values[i];
            } else {
                continue;
            }
            if (spreadsheet_ && looks_like_formula(changed_[i])) changed_[i].insert(0, "'");
            changed[i] = changed_[i];
        }
        append_csv_record(buffer_, changed);
    }

    bool spreadsheet_;
    bool on_terminal_;
    std::array<std::string, record_field_count> changed_;
};

class jsonl_writer final : public text_writer {
public:
    using text_writer::text_writer;

private:
    void append(const field_values& values) override {
        append_json_record(buffer_, values);
        buffer_ += '\n';
    }
};

}  // namespace

bool is_plain_identifier(std::string_view name) {
    if (name.empty() || name.size() > longest_table_name) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(name.front())) return false;
    for (char c : name) {
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The command

namespace {

export_options settings;
std::string format_name = "csv";

struct format_entry {
    std::string_view name;
    export_format format;
};
constexpr format_entry formats[] = {
    {"csv", export_format::csv},
    {"jsonl", export_format::jsonl},
    {"sqlite", export_format::sqlite},
    {"postgresql", export_format::postgresql},
};

int usage_problem(std::string_view text) { return usage_failure("export", shown_safely(text)); }

std::optional<std::string> check_options(const export_options& o, const CLI::App& command) {
    const bool has_output = command.count("-o") > 0;
    const bool has_to = command.count("--to") > 0;
    if (has_output && o.output.empty()) return "-o needs a file name";
    if (o.format == export_format::sqlite && !has_output) return "--format sqlite needs -o FILE";
    if (o.format == export_format::postgresql) {
        if (!has_to) return "--format postgresql needs --to CONNINFO";
        if (has_output) return "--format postgresql writes to the server named by --to, not to -o FILE";
        if (auto wrong = check_conninfo(o.conninfo)) return wrong;
    } else if (has_to) {
        return "--to is for --format postgresql only";
    }
    if (o.spreadsheet && o.format != export_format::csv) return "--spreadsheet is for --format csv only";
    if (o.force && !has_output) return "--force is for -o FILE only";
    if (command.count("--table") > 0 && (o.format == export_format::csv || o.format == export_format::jsonl)) {
        return "--table is for --format sqlite and postgresql only";
    }
    if (!is_plain_identifier(o.table_name()) || (command.count("--table") > 0 && o.table.empty())) {
        return "the table name \"" + o.table_name() + "\" is not a plain identifier (ASCII letters, digits and "
               "underscores, not starting with a digit, at most " +
               std::to_string(longest_table_name) + " characters)";
    }
    if (o.format == export_format::sqlite && o.table_name().size() >= 7 &&
        strncasecmp(o.table_name().c_str(), "sqlite_", 7) == 0) {
        return "table names starting with sqlite_ are kept for SQLite's own tables";
    }
    return std::nullopt;
}

// Hands every whole record of the snapshot, with its number and its text,
// to take(number, values), which returns a problem to stop at.
template <typename Take>
std::optional<std::string> each_record(const unique_file& snapshot, record_text& text, Take take) {
    record_scanner scan(snapshot);
    field_values values;
    std::uint64_t number = 0;
    for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
        for (const rcrd& r : run) {
            ++number;
            if (auto field = text.prepare(r, values)) return text.problem(number, r, *field);
            if (auto failed = take(number, values)) return failed;
        }
    }
    if (scan.error()) return failure_text(*scan.error());
    return std::nullopt;
}

// Checks every record's text before anything goes to standard output,
// which cannot be taken back.
std::optional<std::string> check_all(const unique_file& snapshot, record_text& text) {
    return each_record(snapshot, text, [](std::uint64_t, const field_values&) { return std::optional<std::string>{}; });
}

std::optional<std::string> write_all_records(const unique_file& snapshot, record_text& text,
                                             record_writer& writer, std::uint64_t& count) {
    auto failed = each_record(snapshot, text, [&](std::uint64_t number, const field_values& values) {
        count = number;
        return writer.write(number, values);
    });
    return failed ? failed : writer.finish();
}

std::unique_ptr<record_writer> make_writer(const export_options& o, std::string& problem) {
    if (o.format == export_format::postgresql) return make_postgresql_writer(o, problem);
    auto file = o.output.empty() ? std::optional<output_file>{}
                                 : output_file::create(o.output, o.force, problem);
    if (!o.output.empty() && !file) return nullptr;
    if (o.format == export_format::sqlite) return make_sqlite_writer(o, std::move(*file), problem);
    if (o.format == export_format::jsonl) return std::make_unique<jsonl_writer>(std::move(file));
    return std::make_unique<csv_writer>(std::move(file), o.spreadsheet);
}

std::string destination(const export_options& o) {
    if (o.format == export_format::postgresql) return "table " + o.table_name() + " on the server";
    return o.output.empty() ? "standard output" : o.output;
}

const CLI::App* export_app = nullptr;

int run_export() {
    for (const format_entry& entry : formats) {
        if (entry.name == format_name) settings.format = entry.format;
    }
    const export_options& options = settings;
    if (auto wrong = check_options(options, *export_app)) return usage_problem(*wrong);
    // JSON and the databases hold Unicode text; CSV is as stored unless
    // an encoding is named.
    const bool utf8 = options.format != export_format::csv || !options.encoding.empty();
    auto converter = options.encoding.empty()
                         ? std::optional<text_converter>{}
                         : text_converter::open(options.encoding, text_converter::direction::to_utf8);
    if (!options.encoding.empty() && !converter) {
        return usage_problem("iconv knows no encoding \"" + options.encoding + "\"");
    }
    record_text text(utf8 ? record_text::form::utf8 : record_text::form::as_stored, std::move(converter));

    auto snapshot = take_snapshot();
    if (!snapshot) return exit_failure;
    if (!options.output.empty() && is_the_register(options.output, *snapshot)) {
        report_safely(options.output + " is the register itself; an export goes to another file");
        return exit_failure;
    }
    const bool to_standard_output = options.output.empty() && options.format != export_format::postgresql;
    if (to_standard_output && text.checks()) {
        if (auto failed = check_all(snapshot->file(), text)) {
            report_safely(*failed);
            return exit_failure;
        }
    }
    std::string problem;
    auto writer = make_writer(options, problem);
    if (!writer) {
        report_safely(problem);
        return exit_failure;
    }
    std::uint64_t count = 0;
    if (auto failed = write_all_records(snapshot->file(), text, *writer, count)) {
        report_safely(*failed);
        return exit_failure;
    }
    report_safely("exported " + std::to_string(count) + (count == 1 ? " record to " : " records to ") +
                  destination(options));
    return exit_success;
}

void add_export_options(CLI::App& command) {
    export_app = &command;
    command.add_option("--format", format_name,
                       "csv (the default): a header row and RFC 4180 rows; jsonl: one JSON "
                       "object a line; sqlite: a new database file (-o); postgresql: a table "
                       "on a server (--to)")
        ->option_text("csv|jsonl|sqlite|postgresql")
        ->check(CLI::IsMember({"csv", "jsonl", "sqlite", "postgresql"}));
    command.add_option("-o", settings.output, "Write to FILE instead of standard output")
        ->option_text("FILE");
    command.add_option("--to", settings.conninfo,
                       "The PostgreSQL server: a libpq connection string or URI, without a "
                       "password (libpq's password file holds it)")
        ->option_text("CONNINFO");
    command.add_option("--table", settings.table, "The table's name (default prisoners)")
        ->option_text("NAME");
    command.add_option("--encoding", settings.encoding,
                       "The register's 8-bit encoding (cp1252, latin1, cp437, ...): its text "
                       "goes out as UTF-8")
        ->option_text("ENC");
    command.add_flag("--spreadsheet", settings.spreadsheet,
                     "CSV for reading in a spreadsheet: a byte-order mark first, and a ' "
                     "before a cell that would be taken for a formula; not for importing back");
    command.add_flag("--force", settings.force, "Replace an existing -o FILE");
    command.footer(
        "Writes every whole record of one consistent snapshot of filename, in register "
        "order; an add or edit in a running session waits until the export is done. A "
        "file is written under a temporary name and takes its place only when complete; "
        "a PostgreSQL table is created when absent, emptied and loaded in one "
        "transaction.\n");
}

}  // namespace

const admin_command export_command = {"export", "Write the register as CSV, JSON Lines, SQLite or PostgreSQL",
                                      add_export_options, run_export};

std::string quoted_identifier(std::string_view plain) { return "\"" + std::string(plain) + "\""; }

std::string column_names() {
    std::string names = "record";
    for (const stored_field& f : record_fields) names.append(", ").append(f.name);
    return names;
}

std::string column_definitions(std::string_view record_column, std::string_view id_collation) {
    std::string columns = "record " + std::string(record_column);
    for (const stored_field& f : record_fields) {
        columns.append(", ").append(f.name).append(" TEXT");
        if (f.name == "pri_id") columns.append(id_collation);
        columns.append(" NOT NULL");
    }
    return columns;
}
