// import: records from a CSV or JSON Lines file added to the register, all
// of them or none.
//
// It writes the register, so it takes the session lock. Every ID of the
// register goes into a hash set while the register is copied into `temp`
// (one pass); every row of the input is then read, checked (import_rows.hpp)
// and added after the copy (one pass). Only when every row is sound is
// `temp` made durable and renamed over `filename`, the deletion's method: a
// failure or a crash at any moment leaves the old register or the old one
// with all the new records, never a part of them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <memory>

#include "command.hpp"
#include "id_set.hpp"
#include "import_rows.hpp"
#include "input_buffer.hpp"
#include "output.hpp"
#include "result.hpp"
#include "text.hpp"
#include "text_encoding.hpp"

namespace {

struct import_settings {
    std::string format = "csv";
    std::string encoding;  // the register's 8-bit encoding
    row_rules rules;       // --cut, --skip-existing
    std::string input;     // a file, or - for standard input
};
import_settings settings;

// New records on their way to the new register, built in place in a
// buffer written out a megabyte at a time.
class record_output {
public:
    explicit record_output(durable_replacement& file) : file_(file), buffer_(new rcrd[capacity]) {}

    // Where the next record is built; add() keeps it.
    rcrd& next() { return buffer_[held_]; }
    std::optional<failure> add() { return ++held_ < capacity ? std::nullopt : flush(); }
    std::optional<failure> flush() {
        auto failed = held_ == 0 ? std::nullopt : file_.write(buffer_.get(), held_ * record_size);
        held_ = 0;
        return failed;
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

// The register as it is: every ID into the set, every whole record into
// the new register (a shorter trailing piece stays behind).
std::optional<failure> take_stored(id_set& ids, durable_replacement& file, std::uint64_t& count,
                                   std::size_t expected_rows) {
    struct stat st {};
    const bool present = lstat(records_file_name, &st) == 0;
    if (!present && errno != ENOENT) return io_error{records_file_name, "stat", errno};
    // Stored IDs, and a guess at the input's rows.
    ids.reserve((present ? static_cast<std::size_t>(st.st_size) / record_size : 0) + expected_rows);
    if (!present) return std::nullopt;  // no register yet: the import starts it
    if (auto missing = register_missing()) return failure(*missing);
    auto records = open_records_for_reading();
    if (!records) return io_error{records_file_name, "open", errno};
    record_scanner scan(*records);
    for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
        for (const rcrd& r : run) {
            ++count;
            std::string_view id = stored_id(r);
            if (!id.empty()) ids.insert(id, id_set::origin::stored, static_cast<std::uint32_t>(count));
        }
        if (auto failed = file.write(run.data(), run.size() * record_size)) return failed;
    }
    return scan.error();
}

// Reads and checks every row of the input, adding the sound ones after
// the stored records in `file`; the problems are reported as they come.
// Returns whether the import may go ahead (no problem, no failed write).
bool add_rows(const import_settings& options, std::optional<text_converter>& converter, opened_input& input,
              id_set& ids, durable_replacement& file, tally& counts) {
    problem_list problems(input.name, report_safely);
    row_checker checker(options.rules, converter, ids, problems, counts);
    record_output output(file);
    std::optional<failure> write_failure;
    auto take = [&](std::size_t line, const row_values& values) {
        if (!checker.check(line, values, output.next())) return true;
        ++counts.imported;
        // Once the import is refused, the rest is only checked.
        if (problems.any()) return true;
        write_failure = output.add();
        return !write_failure;
    };
    input_buffer buffer(input.fd(), input.name);
    if (options.format == "csv") {
        read_csv(buffer, problems, take);
    } else {
        read_jsonl(buffer, problems, take);
    }
    if (!write_failure) write_failure = output.flush();
    if (write_failure) {
        report(write_failure->sentence + "; nothing was imported");
        return false;
    }
    if (problems.any()) problems.finish();
    return !problems.any();
}

int run_import() {
    const import_settings& options = settings;
    auto converter = options.encoding.empty()
                         ? std::optional<text_converter>{}
                         : text_converter::open(options.encoding, text_converter::direction::from_utf8);
    if (!options.encoding.empty() && !converter) {
        return usage_failure("import", "iconv knows no encoding \"" + shown_safely(options.encoding) + "\"");
    }
    const auto lock = take_session_lock("import");
    if (!lock) return exit_failure;
    auto input = open_input(options.input);
    if (!input) {
        report_safely(input.why().sentence);
        return exit_failure;
    }
    // Under the session lock no deletion runs: a `temp` is a crash's, and
    // goes.
    auto file = new_replacement(records_file_name, temp_file_name, register_file_mode());
    if (!file) {
        report(file.why().sentence);
        return exit_failure;
    }
    unfinished_file cleanup(temp_file_name);
    id_set ids;
    std::uint64_t stored = 0;
    // A row of a register's export is about 200 bytes of CSV, 500 of JSON;
    // a guess, so a large file of something else reserves no more than a
    // few million.
    const std::size_t expected_rows =
        std::min<std::size_t>(input->size / (options.format == "csv" ? 200 : 500), std::size_t{1} << 22);
    if (auto failed = take_stored(ids, *file, stored, expected_rows)) {
        report(failed->sentence);
        return exit_failure;
    }
    tally counts;
    if (!add_rows(options, converter, *input, ids, *file, counts)) return exit_failure;
    if (counts.imported > 0) {
        // A failure after the rename (making it durable) does not undo it.
        if (auto failed = file->commit(); failed && !file->in_place()) {
            report(failed->message() + "; nothing was imported");
            return exit_failure;
        }
    }
    report_safely("imported " + plural(counts.imported, "record", "records") + " from " + input->name +
                  "; cut " + plural(counts.cut, "value", "values") + " to fit; skipped " +
                  plural(counts.skipped, "row whose ID is", "rows whose IDs are") + " already stored");
    return exit_success;
}

void add_import_options(CLI::App& command) {
    command.add_option("--format", settings.format,
                       "csv (the default): a header row naming the eighteen fields, in any "
                       "order; jsonl: one JSON object a line with the eighteen keys")
        ->option_text("csv|jsonl")
        ->check(CLI::IsMember({"csv", "jsonl"}));
    command.add_option("--encoding", settings.encoding,
                       "The register's 8-bit encoding (cp1252, latin1, cp437, ...): the file's "
                       "UTF-8 text is stored in it")
        ->option_text("ENC");
    command.add_flag("--cut", settings.rules.cut,
                     "Cut a value too long for its field at a character boundary instead of "
                     "refusing the file (never an ID)");
    command.add_flag("--skip-existing", settings.rules.skip_existing,
                     "Skip a row whose ID is already stored instead of refusing the file");
    command.add_option("FILE", settings.input, "The file to read, or - for standard input")
        ->required()
        ->type_name("");
    command.footer(
        "Adds every row of FILE as a new record after the last whole one, or none: it "
        "reads and checks the whole file first, and any problem (a missing, unknown or "
        "repeated column, a row with too few or too many values, a value too long or "
        "holding a control character, an empty ID, an ID already stored or given twice) "
        "is reported with its line and field, and nothing is written. Takes the session "
        "lock: refused while a session runs.\n");
}

}  // namespace

const admin_command import_command = {"import", "Add records from a CSV or JSON Lines file, all or none",
                                      add_import_options, run_import};
