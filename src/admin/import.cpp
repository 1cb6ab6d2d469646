// import: records from a CSV or JSON Lines file added to the register (or,
// with --update, put in place of the stored records with their IDs), all
// of them or none.
//
// Two steps. First, with no lock taken, the whole input is read and
// checked (import_rows.hpp), each sound row's record goes to a file of its
// own (a temporary file in the register directory with no name, gone with
// the process), and the rows are checked against a snapshot of the
// register (import_merge.hpp): an input that never comes, or comes slowly,
// keeps no session out. Then, under the session lock (register_writer.hpp),
// the rows are checked against the register again while the new register
// is written to `temp`, the stored records and then the new ones; into a
// register with no record yet, the rows' own file is named `temp` instead,
// already written. Only when every row is sound is `temp` made durable and
// renamed over `filename`, the deletion's method: a failure or a crash at
// any moment leaves the old register or the new one, never a part of it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/first_few.hpp"
#include "base/output.hpp"
#include "base/progress.hpp"
#include "base/register_files.hpp"
#include "base/register_writer.hpp"
#include "base/result.hpp"
#include "command.hpp"
#include "exchange/import_merge.hpp"
#include "exchange/import_rows.hpp"
#include "exchange/input_buffer.hpp"
#include "exchange/json.hpp"
#include "exchange/text_encoding.hpp"
#include "ids/id_set.hpp"
#include "text.hpp"

namespace {

struct import_settings {
    std::string format = "csv";
    std::string delimiter = ",";
    bool spreadsheet = false;
    std::string encoding;        // the register's 8-bit encoding
    std::string input_encoding;  // the file's, when it is not UTF-8
    row_rules rules;             // --cut
    bool skip_existing = false;
    bool update = false;
    bool template_only = false;
    std::string input;  // a file, or - for standard input
};
import_settings settings;

int usage_problem(std::string_view text) { return usage_failure("import", shown_safely(text)); }

// The delimiter named by --delimiter: one character, or "tab".
std::optional<char> delimiter_named(const std::string& name) {
    if (name == "tab") return '\t';
    if (name.size() != 1 || name[0] == '"' || name[0] == '\r' || name[0] == '\n') return std::nullopt;
    return name[0];
}

std::optional<failure> check_options(const import_settings& o) {
    const bool csv = o.format == "csv";
    if (!delimiter_named(o.delimiter)) {
        return "--delimiter takes one character (or tab), not a quote or a line end";
    }
    if (!csv && o.delimiter != ",") return "--delimiter is for --format csv only";
    if (!csv && o.spreadsheet) return "--spreadsheet is for --format csv only";
    if (o.skip_existing && o.update) {
        return "--skip-existing and --update do not go together: a row whose ID is stored is either skipped "
               "or put in the record's place";
    }
    if (o.template_only && !o.input.empty()) return "--template prints the header row and reads no FILE";
    if (!o.template_only && o.input.empty()) {
        return "FILE is required: the file to read, or - for standard input (--template prints the header row)";
    }
    return std::nullopt;
}

// The first line of a file to start from: the header row, or an object
// with every key and empty values.
int print_template(const import_settings& o) {
    text_output out;
    if (o.format == "csv") {
        out.text() += header_row(*delimiter_named(o.delimiter)) + "\r\n";
    } else {
        char separator = '{';
        for (const stored_field& f : record_fields) {
            out.text() += separator;
            append_json_string(out.text(), f.name);
            out.text() += ":\"\"";
            separator = ',';
        }
        out.text() += "}\n";
    }
    if (auto failed = out.finish()) {
        report(failed->sentence);
        return exit_failure;
    }
    return exit_success;
}

// New records on their way to a file, built in place in a buffer written
// out a megabyte at a time.
class record_output {
public:
    explicit record_output(durable_replacement& file) : file_(file), buffer_(new rcrd[capacity]) {}

    // Where the next record is built; add() keeps it.
    rcrd& next() { return buffer_[held_]; }
    std::optional<failure> add() { return ++held_ < capacity ? std::nullopt : flush(); }
    std::optional<failure> flush() {
        auto failed = held_ == 0 ? std::nullopt : file_.write(buffer_.get(), held_ * record_size);
        held_ = 0;
        return failed ? std::optional<failure>(*failed) : std::nullopt;
    }

private:
    static constexpr std::size_t capacity = 2048;
    durable_replacement& file_;
    std::unique_ptr<rcrd[]> buffer_;
    std::size_t held_ = 0;
};

struct opened_input {
    unique_file file;  // none for standard input
    std::string name;
    std::size_t size = 0;  // of a regular file; 0 for a pipe

    int fd() const { return file ? file.fd() : STDIN_FILENO; }
};

result<opened_input> open_input(const std::string& path) {
    if (path == "-") return opened_input{unique_file(), "standard input"};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failure(io_error{path, "open", errno});
    opened_input input{unique_file(fd, path), path};
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) input.size = static_cast<std::size_t>(st.st_size);
    return input;
}

// The file of the sound rows' records: beside the register it will join,
// and nameless, so that nothing is left of it however the import ends; it
// may become the new register itself.
result<durable_replacement> create_rows_file() {
    io_error error;
    auto file = durable_replacement::create_unnamed(records_file_name, "import." + std::to_string(getpid()) + ".tmp",
                                                    0600, error);
    if (!file) return failure(error);
    return std::move(*file);
}

// What the first step keeps for the second.
struct checked_input {
    id_set ids;
    sound_rows rows;
    std::optional<durable_replacement> records;  // the sound rows' records
};

// Reads and checks every row of the input, writing the sound rows'
// records; the problems go to the list as they come. Returns whether every
// sound row's record was written and the file is UTF-8 (a failed write, or
// a file that is not UTF-8 and has no other problem, is reported).
bool read_rows(const import_settings& o, std::optional<text_converter>& converter,
               std::optional<stream_decoder> decoder, opened_input& input, checked_input& checked,
               problem_list& problems) {
    row_checker checker(o.rules, converter, checked.ids, problems, checked.rows);
    record_output output(*checked.records);
    std::optional<failure> write_failure;
    progress meter("import: reading " + shown_safely(input.name), 0, "rows");
    std::uint64_t rows = 0;
    bool stopped = false;
    auto take = [&](std::size_t line, const row_values& values) {
        meter.add(1);
        // Of a file, how far it is read (its offset, now and then).
        if (input.size > 0 && ++rows % 4096 == 0) {
            meter.read_of(static_cast<std::uint64_t>(std::max<off_t>(lseek(input.fd(), 0, SEEK_CUR), 0)), input.size);
        }
        // Every sound row's record is kept, also once the import is
        // refused: the rows are then checked against the stored IDs in the
        // same run, and both kinds of problem reported together. Endless
        // text that is not UTF-8 is read no further than endless problems.
        if (!checker.check(line, values, output.next())) {
            stopped = checker.not_utf8().enough();
            return !stopped;
        }
        write_failure = output.add();
        return !write_failure;
    };
    input_buffer buffer(input.fd(), input.name);
    if (decoder) buffer.decode_from(std::move(*decoder));
    if (o.format == "csv") {
        read_csv(buffer, csv_settings{*delimiter_named(o.delimiter), o.spreadsheet}, problems, take);
    } else {
        read_jsonl(buffer, problems, take);
    }
    if (!write_failure) write_failure = output.flush();
    if (write_failure) {
        report(write_failure->sentence + "; nothing was imported");
        return false;
    }
    if (checker.not_utf8().lines > 0) {
        // One sentence for the file, among its other problems if any.
        const std::string sentence = checker.not_utf8().sentence(input.name, o.encoding, stopped);
        if (!problems.any()) {
            report_safely(sentence + "; nothing was imported");
            return false;
        }
        problems.add(sentence);
    }
    return true;
}

// The rows checked against a snapshot of the register, if there is one.
std::optional<failure> check_against_snapshot(register_merge& merge) {
    io_error error;
    auto snapshot = register_snapshot::take(error);
    if (!snapshot) {
        if (error.call == "open" && error.error == ENOENT) return std::nullopt;  // the import starts one
        return failure(register_missing().value_or(error.message()));
    }
    progress meter("import: looking up the stored IDs", snapshot->whole_records());
    return merge.check(snapshot->file());
}

// How many whole records the register holds (none when there is none).
std::uint64_t stored_records(const std::optional<unique_file>& stored) {
    struct stat st {};
    if (!stored || fstat(stored->fd(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size) / record_size;
}

bool holds_no_record(const std::optional<unique_file>& stored) { return stored_records(stored) == 0; }

// The values cut in the rows that were not skipped.
std::uint64_t values_cut(const sound_rows& rows, const register_merge& merge) {
    std::uint64_t cut = rows.cut_count;
    for (std::size_t row = 0; row < rows.cuts_in_row.size(); ++row) {
        if (merge.skipped(row)) cut -= rows.cuts_in_row[row];
    }
    return cut;
}

// What --cut cut, the first few in full and then a count.
void report_cuts(const sound_rows& rows, const register_merge& merge, const std::string& input) {
    first_few cuts(sound_rows::cuts_listed, report_safely);
    for (const sound_rows::cut& c : rows.first_cuts) {
        if (merge.skipped(c.row)) continue;
        cuts.add(input + ", line " + std::to_string(c.line) + ", " + std::string(record_fields[c.field].name) +
                 ": cut from " + std::to_string(c.before) + " to " + std::to_string(c.after) + " bytes");
    }
    cuts.count_more(values_cut(rows, merge) - cuts.count());
    cuts.finish("more value", "more values", " cut");
}

void report_done(const import_settings& o, const sound_rows& rows, const register_merge& merge,
                 const std::string& input) {
    report_cuts(rows, merge, input);
    const merge_counts& n = merge.counts();
    const std::string cuts = "; cut " + plural(values_cut(rows, merge), "value", "values") + " to fit";
    if (o.update) {
        report_safely("updated " + plural(n.updated, "record", "records") + ", left " + std::to_string(n.unchanged) +
                      " unchanged and added " + std::to_string(n.added) + " from " + input + cuts);
        return;
    }
    report_safely("imported " + plural(n.added, "record", "records") + " from " + input + cuts + "; skipped " +
                  plural(n.skipped, "row whose ID is", "rows whose IDs are") + " already stored");
}

// The second step, under the session lock: the new register written and
// put in place, unless the register now holds what refuses a row.
int write_register(const import_settings& o, checked_input& checked, register_merge& merge,
                   problem_list& problems, const std::string& input) {
    auto writer = register_writer::begin("import", "; nothing was imported");
    if (!writer) {
        report_safely(writer.why().sentence);
        return exit_failure;
    }
    // Under the session lock no deletion runs: a `temp` is a crash's, and
    // goes. Listed until the rows' file, which may take the name, is gone.
    unfinished_file cleanup(temp_file_name);
    struct gone_first {
        std::optional<durable_replacement>& rows;
        ~gone_first() { rows.reset(); }
    } rows_gone{checked.records};
    auto stored = writer->open_register();
    if (!stored) {
        report(stored.why().sentence + "; nothing was imported");
        return exit_failure;
    }
    // Into a register with no record the rows alone are the new register,
    // and their file is it; otherwise the register is copied to a new
    // `temp` with the rows after it.
    const bool rows_alone = holds_no_record(*stored) && !checked.records->name(temp_file_name, register_file_mode());
    std::optional<durable_replacement> copy;
    if (!rows_alone) {
        auto made = writer->new_register();
        if (!made) {
            report(made.why().sentence + "; nothing was imported");
            return exit_failure;
        }
        copy.emplace(std::move(*made));
    }
    durable_replacement* file = rows_alone ? &*checked.records : &*copy;
    std::optional<progress> meter(std::in_place, "import: writing the register",
                                  stored_records(*stored) + checked.rows.size());
    if (auto failed = rows_alone ? merge.write(nullptr, nullptr) : merge.write(*stored ? &**stored : nullptr, file)) {
        report(failed->sentence + "; nothing was imported");
        return exit_failure;
    }
    meter.reset();
    if (problems.any()) {
        problems.finish();
        return exit_failure;
    }
    if (merge.counts().added + merge.counts().updated > 0) {
        if (auto not_done = register_writer::put_in_place(*file)) {
            report(not_done->sentence + "; nothing was imported");
            return exit_failure;
        }
    }
    report_done(o, checked.rows, merge, input);
    return exit_success;
}

int run_import() {
    const import_settings& options = settings;
    if (auto wrong = check_options(options)) return usage_problem(wrong->sentence);
    auto converter = converter_named(options.encoding, text_converter::direction::from_utf8);
    if (!converter) return usage_problem(converter.why().sentence);
    auto decoder = decoder_named(options.input_encoding);
    if (!decoder) return usage_problem(decoder.why().sentence);
    if (options.template_only) return print_template(options);

    // Opening a FIFO waits for its writer: no lock is held yet.
    auto input = open_input(options.input);
    if (!input) {
        report_safely(input.why().sentence);
        return exit_failure;
    }
    checked_input checked;
    auto records = create_rows_file();
    if (!records) {
        report(records.why().sentence + "; nothing was imported");
        return exit_failure;
    }
    checked.records.emplace(std::move(*records));
    // A row of a register's export is about 200 bytes of CSV, 500 of JSON;
    // a guess, so a large file of something else reserves no more than a
    // few million.
    checked.ids.reserve(
        std::min<std::size_t>(input->size / (options.format == "csv" ? 200 : 500), std::size_t{1} << 22));
    problem_list problems(input->name, report_safely);
    if (!read_rows(options, *converter, std::move(*decoder), *input, checked, problems)) return exit_failure;
    const stored_id_rule rule = options.update          ? stored_id_rule::update
                                : options.skip_existing ? stored_id_rule::skip
                                                        : stored_id_rule::refuse;
    register_merge merge(rule, checked.ids, checked.rows, checked.records->file(), problems);
    // The stored IDs are looked at for the sound rows also when others
    // were refused (none at all: nothing to look up).
    const bool rows_to_look_up = checked.rows.size() > 0 || !problems.any();
    if (auto failed = rows_to_look_up ? check_against_snapshot(merge) : std::nullopt) {
        report(failed->sentence + "; nothing was imported");
        return exit_failure;
    }
    if (problems.any()) {
        problems.finish();
        return exit_failure;
    }
    return write_register(options, checked, merge, problems, input->name);
}

void add_import_options(CLI::App& command) {
    command.add_option("--format", settings.format,
                       "csv (the default): a header row naming the eighteen fields, in any "
                       "order; jsonl: one JSON object a line with the eighteen keys")
        ->option_text("csv|jsonl")
        ->check(CLI::IsMember({"csv", "jsonl"}));
    command.add_option("--delimiter", settings.delimiter,
                       "The character between a CSV file's values: , (the default), ';' or tab")
        ->option_text("CHAR");
    command.add_flag("--spreadsheet", settings.spreadsheet,
                     "The CSV was written by export --spreadsheet: take away the ' it put before a "
                     "value a spreadsheet would take for a formula");
    command.add_option("--encoding", settings.encoding,
                       "The register's 8-bit encoding (cp1252, latin1, cp437, ...): the file's "
                       "UTF-8 text is stored in it")
        ->option_text("ENC");
    command.add_option("--input-encoding", settings.input_encoding,
                       "The file's encoding when it is not UTF-8 (latin1, cp1252, UTF-16, ...): "
                       "its text is read through iconv")
        ->option_text("ENC");
    command.add_flag("--cut", settings.rules.cut,
                     "Cut a value too long for its field at a character boundary instead of "
                     "refusing the file (never an ID); each cut is listed");
    command.add_flag("--skip-existing", settings.skip_existing,
                     "Skip a row whose ID is already stored instead of refusing the file");
    command.add_flag("--update", settings.update,
                     "A row whose ID is stored replaces that record's eighteen fields where it "
                     "lies; rows with new IDs are added");
    command.add_flag("--template", settings.template_only,
                     "Print the header row (with --format jsonl, an object of empty values) to "
                     "start a file from, and read nothing");
    command.add_option("FILE", settings.input, "The file to read, or - for standard input")->type_name("");
    command.footer(
        "Adds every row of FILE as a new record after the last whole one, or none: it "
        "reads and checks the whole file first, and any problem (a missing, unknown or "
        "repeated column, a row with too few or too many values, a value too long or "
        "holding a control character, an empty ID, an ID already stored or given twice) "
        "is reported with its line and field, and nothing is written. At most " +
        std::to_string(problem_list::counted) +
        " problems are counted before it stops reading. The session lock is taken "
        "only to write: refused while a session runs.\n\n"
        "A CSV file starts with this header row (import --template prints it), its names in any order:\n  " +
        header_row() + "\n");
}

}  // namespace

const admin_command import_command = {"import", "Add or update records from a CSV or JSON Lines file, all or none",
                                      add_import_options, run_import};
