// export: every whole record of one consistent snapshot of the register,
// in register order, as CSV, JSON Lines, a new SQLite database or a
// PostgreSQL table.
//
// The snapshot's shared lock holds off the session's adds and edits until
// every record is read; a PostgreSQL server is connected to before it is
// taken, and what the server has not taken when it is released is sent
// after. Nothing half made is left behind: a file goes to its place only
// when complete, the server's table changes in one transaction, and
// standard output gets nothing when a record's text is not valid.
#include <strings.h>

#include <CLI/CLI.hpp>

#include "as_of.hpp"
#include "base/progress.hpp"
#include "base/register_files.hpp"
#include "base/register_identity.hpp"
#include "command.hpp"
#include "exchange/export_formats.hpp"
#include "exchange/export_sql.hpp"
#include "options.hpp"
#include "sites/export_postgresql.hpp"
#include "sites/postgresql_client.hpp"
#include "sites/site_table.hpp"
#include "text.hpp"

namespace {

export_options settings;
std::string format_name = "csv";
as_of_settings as_of;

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

// No -o, or -o -.
bool to_standard_output(const export_options& o) {
    return o.format != export_format::postgresql && (o.output.empty() || names_standard_output(o.output));
}

int usage_problem(std::string_view text) { return usage_failure("export", shown_safely(text)); }

std::optional<failure> check_options(const export_options& o, const CLI::App& command) {
    const bool has_output = command.count("-o") > 0;
    const bool has_to = command.count("--to") > 0;
    if (has_output && o.output.empty()) return "-o needs a file name";
    if (o.format == export_format::sqlite && (!has_output || names_standard_output(o.output))) {
        return "--format sqlite writes a database file: it needs -o FILE, and not - (standard output)";
    }
    if (o.format == export_format::postgresql) {
        if (!has_to) return "--format postgresql needs --to CONNINFO";
        if (has_output) return "--format postgresql writes to the server named by --to, not to -o FILE";
        if (auto wrong = check_conninfo(o.to.conninfo)) return wrong;
    } else if (has_to) {
        return "--to is for --format postgresql only";
    }
    if (command.count("--site") > 0) {
        if (o.format != export_format::postgresql) return "--site is for --format postgresql only";
        if (auto wrong = site_name_problem(o.to.site)) return wrong;
    } else if (o.to.replace_site) {
        return "--replace-site is for --site only";
    }
    if (o.spreadsheet && o.format != export_format::csv) return "--spreadsheet is for --format csv only";
    if (o.force && !has_output) return "--force is for -o FILE only";
    if (command.count("--table") > 0 && (o.format == export_format::csv || o.format == export_format::jsonl)) {
        return "--table is for --format sqlite and postgresql only";
    }
    if (auto wrong = table_name_problem(o.to.table, command.count("--table") > 0)) return wrong;
    if (o.format == export_format::sqlite && o.to.table_name().size() >= 7 &&
        strncasecmp(o.to.table_name().c_str(), "sqlite_", 7) == 0) {
        return "table names starting with sqlite_ are kept for SQLite's own tables";
    }
    return std::nullopt;
}

// Hands every whole record of the snapshot, with its number and its text,
// to take(number, record, values), which returns a failure to stop at. Past a
// record whose text is not valid the rest is only checked, so that the
// failure names them all.
template <typename Take>
std::optional<failure> each_record(const unique_file& snapshot, record_text& text, Take take) {
    record_scanner scan(snapshot);
    field_values values;
    invalid_text_records invalid(20);
    std::uint64_t number = 0;
    for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
        progress_count(run.size());
        for (const rcrd& r : run) {
            ++number;
            if (auto field = text.prepare(r, values)) {
                invalid.add(number, r, *field);
            } else if (invalid.count() == 0) {
                if (auto failed = take(number, r, values)) return failed;
            }
        }
    }
    if (scan.error()) return *scan.error();
    if (invalid.count() > 0) return text.problem(invalid, "nothing was exported", report);
    return std::nullopt;
}

// Checks every record's text before anything goes to standard output,
// which cannot be taken back.
std::optional<failure> check_all(const unique_file& snapshot, record_text& text) {
    return each_record(snapshot, text,
                       [](std::uint64_t, const rcrd&, const field_values&) { return std::optional<failure>{}; });
}

// Every record to the writer (for a site's rows, with its ID's occurrence
// in place of its number); the snapshot is released before the writer
// finishes (the file made durable, the rest sent to the server). How many
// records were written.
result<std::uint64_t> write_all_records(std::optional<register_snapshot>& snapshot, record_text& text,
                                        record_writer& writer, bool by_occurrence) {
    std::optional<id_occurrences> occurrences;
    if (by_occurrence) occurrences.emplace(snapshot->whole_records());
    std::uint64_t count = 0;
    auto failed = each_record(snapshot->file(), text,
                              [&](std::uint64_t number, const rcrd& r, const field_values& values) {
                                  count = number;
                                  return writer.write(occurrences ? occurrences->count(r) : number, values);
                              });
    snapshot.reset();
    if (!failed) failed = writer.finish();
    if (failed) return *failed;
    return count;
}

// The writer of a file or of standard output.
result<std::unique_ptr<record_writer>> make_writer(const export_options& o) {
    std::optional<output_file> file;
    if (!to_standard_output(o)) {
        auto created = output_file::create(o.output, {destination_kind::export_file, o.force, {}}, report_safely);
        if (!created) return created.why();
        file.emplace(std::move(*created));
    }
    if (o.format == export_format::sqlite) return make_sqlite_writer(o, std::move(*file));
    if (o.format == export_format::jsonl) return make_jsonl_writer(std::move(file));
    return make_csv_writer(std::move(file), o.spreadsheet);
}

std::string destination(const export_options& o) { return to_standard_output(o) ? "standard output" : o.output; }

const CLI::App* export_app = nullptr;

int run_export() {
    for (const format_entry& entry : formats) {
        if (entry.name == format_name) settings.format = entry.format;
    }
    const export_options& options = settings;
    if (auto wrong = check_options(options, *export_app)) return usage_problem(wrong->sentence);
    if (auto wrong = check_as_of(as_of, *export_app)) return usage_problem(wrong->sentence);
    // JSON and the databases hold Unicode text; CSV is as stored unless
    // an encoding is named.
    const bool utf8 = options.format != export_format::csv || !options.to.encoding.empty();
    auto converter = converter_named(options.to.encoding, text_converter::direction::to_utf8);
    if (!converter) return usage_problem(converter.why().sentence);
    record_text text(utf8 ? record_text::form::utf8 : record_text::form::as_stored, std::move(*converter));

    // A site's rows are written for this register, by its identity.
    if (!options.to.site.empty()) {
        auto identity = register_identity();
        if (!identity) {
            report_safely(identity.why().sentence);
            return exit_failure;
        }
        settings.identity = *identity;
    }
    // The server first: the session never waits while it is reached.
    std::optional<postgresql_load> server;
    if (options.format == export_format::postgresql) {
        auto load = make_postgresql_writer(options);
        if (!load) {
            report_safely(load.why().sentence);
            return exit_failure;
        }
        server.emplace(std::move(*load));
    }
    auto snapshot = register_to_read(as_of);
    if (!snapshot) return exit_failure;
    if (!to_standard_output(options) && !options.output.empty() &&
        (is_the_register(options.output, *snapshot) || names_the_register(options.output))) {
        report_safely(options.output + " is the register itself; an export goes to another file");
        return exit_failure;
    }
    progress meter("export: checking the text", snapshot->whole_records());
    if (to_standard_output(options) && text.checks()) {
        if (auto failed = check_all(snapshot->file(), text)) {
            report_safely(failed->sentence);
            return exit_failure;
        }
    }
    auto writer = server ? result<std::unique_ptr<record_writer>>(std::move(server->writer)) : make_writer(options);
    if (!writer) {
        report_safely(writer.why().sentence);
        return exit_failure;
    }
    meter.stage("export", snapshot->whole_records());
    auto count = write_all_records(snapshot, text, **writer, !options.to.site.empty());
    if (!count) {
        report_safely(count.why().sentence);
        return exit_failure;
    }
    report_safely("exported " + plural(*count, "record", "records") + " to " +
                  (server ? server->destination : destination(options)));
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
    command.add_option("-o", settings.output, "Write to FILE instead of standard output (- is standard output)")
        ->option_text("FILE");
    add_destination_options(command, settings.to, destination_options_of::export_command);
    command.add_flag("--replace-site", settings.to.replace_site, std::string(replace_site_help) + " (with --site)");
    command.add_flag("--spreadsheet", settings.spreadsheet,
                     "CSV for reading in a spreadsheet: a byte-order mark first, and a ' "
                     "before a cell that would be taken for a formula; import --spreadsheet reads it back exactly");
    command.add_flag("--force", settings.force, "Replace an existing -o FILE");
    add_as_of_options(command, as_of);
    command.footer(
        "Writes every whole record of one consistent snapshot of filename, in register "
        "order; an add or edit in a running session waits until the records are read. A "
        "file is written under a temporary name and takes its place only when complete; "
        "-o - is standard output. A PostgreSQL table is created when absent, emptied and "
        "loaded in one transaction (with --site, only that site's rows are replaced, and a site "
        "another register wrote, or one that would lose more than half of its rows (and more "
        "than 100), is refused without --replace-site); the server is reached before the snapshot is taken, "
        "within connect_timeout (10 seconds unless --to gives one), and the rows it has "
        "not taken when the records are read wait in a temporary file.\n");
}

}  // namespace

const admin_command export_command = {"export", "Write the register as CSV, JSON Lines, SQLite or PostgreSQL",
                                      add_export_options, run_export};
