// import: records from a CSV or JSON Lines file added to the register, all
// of them or none.
//
// It writes the register, so it takes the session lock. Every ID of the
// register goes into a hash set while the register is copied into `temp`
// (one pass); every row of the input is then read, checked and added
// after the copy (one pass). Only when every row is sound is `temp` made
// durable and renamed over `filename`, the deletion's method: a failure or
// a crash at any moment leaves the old register or the old one with all
// the new records, never a part of them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "command.hpp"
#include "console.hpp"
#include "csv.hpp"
#include "id_set.hpp"
#include "input_buffer.hpp"
#include "json.hpp"
#include "text_encoding.hpp"

namespace {

struct import_settings {
    std::string format = "csv";
    std::string encoding;       // the register's 8-bit encoding
    bool cut = false;           // cut over-long values instead of refusing them
    bool skip_existing = false; // skip rows whose ID is stored
    std::string input;          // a file, or - for standard input
};
import_settings settings;

// ---------------------------------------------------------------------------
// Checking rows

using row_values = std::array<std::string_view, record_field_count>;

struct tally {
    std::uint64_t imported = 0;
    std::uint64_t cut = 0;
    std::uint64_t skipped = 0;
};

// The reasons an import is refused: the first few in full, then a count.
class problem_list {
public:
    explicit problem_list(std::string input) : input_(std::move(input)) {}

    void add(std::size_t line, std::string_view field, std::string_view what) {
        std::string text = input_ + ", line " + std::to_string(line);
        if (!field.empty()) text.append(", ").append(field);
        add(text.append(": ").append(what));
    }
    void add(std::string text) {
        if (++count_ <= shown) report_safely(text);
    }
    bool any() const { return count_ > 0; }
    void finish() const {
        if (count_ > shown) report(std::to_string(count_ - shown) + " more problems not shown");
        report(std::string(count_ == 1 ? "1 problem" : std::to_string(count_) + " problems") +
               "; nothing was imported");
    }

private:
    static constexpr std::size_t shown = 20;
    std::string input_;
    std::size_t count_ = 0;
};

// A control character where a typed text can have none: a byte below 0x20
// other than TAB, DEL, or a C1 control (U+0080 to U+009F) in UTF-8.
constexpr std::array<bool, 256> suspect_bytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = c != '\t';
    table[0x7F] = true;
    table[0xC2] = true;  // the first byte of a C1 control in UTF-8
    return table;
}();

std::optional<std::string> control_character_in(std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (!suspect_bytes[c]) continue;
        const bool c1 = c == 0xC2 && i + 1 < value.size() &&
                        (static_cast<unsigned char>(value[i + 1]) & 0xE0) == 0x80;
        if ((c < 0x20 && c != '\t') || c == 0x7F || c1) {
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", c1 ? static_cast<unsigned char>(value[i + 1]) : c);
            return std::string("holds the control character ") + code;
        }
    }
    return std::nullopt;
}

class row_checker {
public:
    row_checker(const import_settings& options, std::optional<text_converter>& converter, id_set& ids,
                problem_list& problems, tally& counts)
        : options_(options), converter_(converter), ids_(ids), problems_(problems), counts_(counts) {}

    // Checks a row's values (in field order) and builds its record. False
    // when the row is refused or skipped.
    bool check(std::size_t line, const row_values& values, rcrd& record) {
        std::memset(&record, 0, sizeof record);
        bool whole = true;
        for (std::size_t i = 0; i < record_field_count; ++i) {
            std::string_view stored;
            if (auto problem = register_bytes(values[i], record_fields[i], converted_[i], stored)) {
                problems_.add(line, record_fields[i].name, *problem);
                whole = false;
                continue;
            }
            std::memcpy(reinterpret_cast<char*>(&record) + record_fields[i].offset, stored.data(), stored.size());
        }
        return whole && new_id(line, stored_id(record));
    }

private:
    // The value as the register stores it: converted to the register's
    // encoding, and cut at a character boundary when asked.
    std::optional<std::string> register_bytes(std::string_view value, const stored_field& field,
                                              std::string& converted, std::string_view& stored) {
        if (auto problem = control_character_in(value)) return problem;
        const std::size_t limit = field.width - 1;
        // An ID is never cut, as the add screen refuses a long one: cut, it
        // would be another ID, which the one typed later never finds.
        const bool cut = options_.cut && field.name != "pri_id";
        if (converter_) {
            if (!is_valid_utf8(value)) return "is not valid UTF-8";
            if (!converter_->convert(value, converted)) {
                return "holds a character that " + converter_->encoding() + " cannot hold";
            }
            if (converted.size() > limit && cut) {
                cut_converted(value, limit, converted);
                ++counts_.cut;
            }
            stored = converted;
        } else {
            stored = value;
            if (stored.size() > limit && cut) {
                stored = stored.substr(0, cut_at_character(stored, limit));
                ++counts_.cut;
            }
        }
        if (stored.size() > limit) {
            return "is " + std::to_string(stored.size()) + " bytes long; the field holds at most " +
                   std::to_string(limit) + (field.name == "pri_id" ? "" : " (--cut cuts it)");
        }
        return std::nullopt;
    }

    // The longest run of whole characters from the start of the UTF-8
    // value whose conversion fits. No character converts to nothing, so at
    // most `limit` of them can fit.
    void cut_converted(std::string_view utf8, std::size_t limit, std::string& converted) {
        std::size_t end = 0;
        for (std::size_t characters = 0; end < utf8.size() && characters < limit; ++characters) {
            ++end;
            while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) ++end;
        }
        while (converter_->convert(utf8.substr(0, end), converted), converted.size() > limit) {
            do --end;
            while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80);
        }
    }

    bool new_id(std::size_t line, std::string_view id) {
        if (id.empty()) {
            problems_.add(line, "pri_id", "the ID is empty");
            return false;
        }
        auto before = ids_.insert(id, id_set::origin::imported, static_cast<std::uint32_t>(line));
        switch (before.from) {
            case id_set::origin::none: return true;
            case id_set::origin::imported:
                problems_.add(line, "pri_id", "the ID \"" + std::string(id) + "\" is also on line " +
                                                  std::to_string(before.where));
                return false;
            case id_set::origin::stored:
                if (options_.skip_existing) {
                    ++counts_.skipped;
                    return false;
                }
                problems_.add(line, "pri_id", "the ID \"" + std::string(id) + "\" is already stored (record " +
                                                  std::to_string(before.where) + "; --skip-existing skips it)");
                return false;
        }
        return false;
    }

    const import_settings& options_;
    std::optional<text_converter>& converter_;
    id_set& ids_;
    problem_list& problems_;
    tally& counts_;
    std::array<std::string, record_field_count> converted_;
};

// New records on their way to the new register, built in place in a
// buffer written out a megabyte at a time.
class record_output {
public:
    // `file` already holds `stored` records.
    record_output(durable_replacement& file, std::uint64_t stored)
        : file_(file), buffer_(new rcrd[capacity]), written_(static_cast<off_t>(stored * record_size)) {}

    // Where the next record is built; add() keeps it.
    rcrd& next() { return buffer_[held_]; }
    std::optional<io_error> add() {
        return ++held_ < capacity ? std::nullopt : flush();
    }
    std::optional<io_error> flush() {
        auto failed = held_ == 0 ? std::nullopt : file_.write(buffer_.get(), held_ * record_size);
        written_ += static_cast<off_t>(held_ * record_size);
        held_ = 0;
        // What is written goes to the disk in steps while the import goes
        // on, so the one fsync at the end has little left to do.
        if (written_ - handed_to_disk_ >= writeback_step) {
            (void)sync_file_range(file_.file().fd(), handed_to_disk_, written_ - handed_to_disk_,
                                  SYNC_FILE_RANGE_WRITE);
            handed_to_disk_ = written_;
        }
        return failed;
    }

private:
    static constexpr std::size_t capacity = 2048;
    static constexpr off_t writeback_step = off_t{8} << 20;
    durable_replacement& file_;
    std::unique_ptr<rcrd[]> buffer_;
    std::size_t held_ = 0;
    off_t written_;
    off_t handed_to_disk_ = 0;
};

std::optional<std::size_t> field_index(std::string_view name) {
    for (std::size_t i = 0; i < record_field_count; ++i) {
        if (record_fields[i].name == name) return i;
    }
    return std::nullopt;
}

// Maps names (a header's columns, an object's keys) to fields; a name
// that is no field, a field named twice and a field not named are
// problems of `line`.
bool map_names(std::size_t line, std::string_view what, std::span<const std::string_view> names,
               std::vector<std::size_t>& field_of, problem_list& problems) {
    std::array<bool, record_field_count> named{};
    field_of.clear();
    bool sound = true;
    for (std::string_view name : names) {
        auto field = field_index(name);
        if (!field) {
            problems.add(line, "", std::string(what) + " \"" + std::string(name) + "\" is not a field's name");
            sound = false;
        } else if (named[*field]) {
            problems.add(line, name, std::string(what) + " named twice");
            sound = false;
        } else {
            named[*field] = true;
        }
        field_of.push_back(field.value_or(record_field_count));
    }
    for (std::size_t i = 0; i < record_field_count; ++i) {
        if (!named[i]) {
            problems.add(line, record_fields[i].name, "no " + std::string(what) + " names this field");
            sound = false;
        }
    }
    return sound;
}

// ---------------------------------------------------------------------------
// The two readers. Each hands every sound row to `take`.

template <typename Take>
void read_csv(input_buffer& input, problem_list& problems, Take take) {
    csv_reader reader(input);
    csv_row row;
    if (!reader.next(row)) {
        problems.add(reader.error() ? input.name() + ", " + *reader.error()
                                    : input.name() + " is empty: it has no header row");
        return;
    }
    std::vector<std::size_t> field_of;
    if (!map_names(row.line, "column", row.values, field_of, problems)) return;
    row_values values;
    while (reader.next(row)) {
        if (row.values.size() != field_of.size()) {
            const bool few = row.values.size() < field_of.size();
            problems.add(row.line, few ? record_fields[field_of[row.values.size()]].name : "",
                         std::to_string(row.values.size()) + " values where the header has " +
                             std::to_string(field_of.size()) + " columns");
            continue;
        }
        for (std::size_t i = 0; i < field_of.size(); ++i) values[field_of[i]] = row.values[i];
        if (!take(row.line, values)) return;
    }
    if (reader.error()) problems.add(input.name() + ", " + *reader.error());
}

template <typename Take>
void read_jsonl(input_buffer& input, problem_list& problems, Take take) {
    while (input.held().size() < 3 && input.read_more()) {
    }
    if (input.held().starts_with("\xEF\xBB\xBF")) input.consume(3);
    std::vector<json_member> members;
    std::vector<std::string_view> keys;
    std::vector<std::size_t> field_of;
    row_values values;
    for (std::size_t line = 1;; ++line) {
        std::string_view held = input.held();
        std::size_t end = held.find('\n');
        while (end == std::string_view::npos && input.read_more()) {
            held = input.held();
            end = held.find('\n');
        }
        if (input.full()) {
            problems.add(line, "", "a line longer than " + input.limit_text());
            return;
        }
        if (input.error()) {
            problems.add(failure_text(*input.error()));
            return;
        }
        if (held.empty()) return;
        const std::string_view text = held.substr(0, end);
        if (auto problem = parse_json_object(text, members)) {
            problems.add(line, "", *problem);
        } else {
            keys.clear();
            for (const json_member& m : members) keys.push_back(m.key);
            if (map_names(line, "key", keys, field_of, problems)) {
                for (std::size_t i = 0; i < field_of.size(); ++i) values[field_of[i]] = members[i].value;
                if (!take(line, values)) return;
            }
        }
        input.consume(end == std::string_view::npos ? held.size() : end + 1);
    }
}

// ---------------------------------------------------------------------------

struct opened_input {
    unique_file file;  // none for standard input
    std::string name;
    std::size_t size = 0;  // of a regular file; 0 for a pipe

    int fd() const { return file ? file.fd() : STDIN_FILENO; }
};

std::optional<opened_input> open_input(const std::string& path, std::string& problem) {
    if (path == "-") return opened_input{unique_file(), "standard input"};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        problem = failure_text(io_error{path, "open", errno});
        return std::nullopt;
    }
    opened_input input{unique_file(fd, path), path};
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) input.size = static_cast<std::size_t>(st.st_size);
    return input;
}

// The register as it is: every ID into the set, every whole record into
// the new register (a shorter trailing piece stays behind).
std::optional<io_error> take_stored(id_set& ids, durable_replacement& file, std::uint64_t& count,
                                    std::size_t expected_rows) {
    struct stat st {};
    const bool present = lstat(records_file_name, &st) == 0;
    if (!present && errno != ENOENT) return io_error{records_file_name, "stat", errno};
    // Stored IDs, and a guess at the input's rows.
    ids.reserve((present ? static_cast<std::size_t>(st.st_size) / record_size : 0) + expected_rows);
    if (!present) return std::nullopt;  // no register yet: the import starts it
    if (!S_ISREG(st.st_mode)) return io_error{records_file_name, "type", 0};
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
              id_set& ids, durable_replacement& file, std::uint64_t stored, tally& counts) {
    problem_list problems(input.name);
    row_checker checker(options, converter, ids, problems, counts);
    record_output output(file, stored);
    std::optional<io_error> write_failure;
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
        report(failure_text(*write_failure) + "; nothing was imported");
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
    auto lock = take_session_lock("import");
    if (!lock) return exit_failure;
    std::string problem;
    auto input = open_input(options.input, problem);
    if (!input) {
        report_safely(problem);
        return exit_failure;
    }
    // Under the session lock no deletion runs: a `temp` is a crash's, and
    // goes.
    io_error error;
    auto file = durable_replacement::create(records_file_name, temp_file_name, register_file_mode(), error);
    if (!file) {
        report(failure_text(error));
        return exit_failure;
    }
    temp_removed_on_signal cleanup(temp_file_name);
    id_set ids;
    std::uint64_t stored = 0;
    // A row of a register's export is about 200 bytes of CSV, 500 of JSON;
    // a guess, so a large file of something else reserves no more than a
    // few million.
    const std::size_t expected_rows =
        std::min<std::size_t>(input->size / (options.format == "csv" ? 200 : 500), std::size_t{1} << 22);
    if (auto failed = take_stored(ids, *file, stored, expected_rows)) {
        report(failure_text(*failed));
        return exit_failure;
    }
    tally counts;
    if (!add_rows(options, converter, *input, ids, *file, stored, counts)) return exit_failure;
    if (counts.imported > 0) {
        // A failure after the rename (making it durable) does not undo it.
        if (auto failed = file->commit(); failed && !file->in_place()) {
            report(failure_text(*failed) + "; nothing was imported");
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
    command.add_flag("--cut", settings.cut,
                     "Cut a value too long for its field at a character boundary instead of "
                     "refusing the file (never an ID)");
    command.add_flag("--skip-existing", settings.skip_existing,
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
