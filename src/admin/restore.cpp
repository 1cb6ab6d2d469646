// restore: a backup, or the register as it stood at a time the history
// holds (--as-of), put back in place of the register; or with --id one
// ID's records as they stood then put back after the rest.
//
// It writes the register, so it takes the session lock, as import does
// (register_writer.hpp).
// One pass over BACKUP checks it as `check` does and writes its whole
// records to `temp`. Only when BACKUP is sound (or --force is given) is the
// register being replaced kept as filename.before-restore-STAMP (a second
// name for the same file), made durable and named; then `temp` is made
// durable and renamed over `filename`. A kill at any moment leaves the old
// register or the restored one, and a kept copy once named is whole.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <string>

#include "as_of.hpp"
#include "base/destination.hpp"
#include "base/first_few.hpp"
#include "base/progress.hpp"
#include "base/register_files.hpp"
#include "base/register_writer.hpp"
#include "checking/foreign_file.hpp"
#include "checking/register_checker.hpp"
#include "command.hpp"
#include "options.hpp"
#include "text.hpp"

namespace {

struct restore_settings {
    std::string backup;
    bool force = false;
    unsigned keep = 0;  // 0: every kept copy stays
    as_of_settings as_of;  // the register as it stood then, from the history
    std::string id;        // with --as-of: only this ID's records, put back after the rest
};
restore_settings settings;
const CLI::App* restore_app = nullptr;

// One pass over the backup: checked as check does, its whole records
// written to the new register.
std::optional<failure> check_and_copy(const register_snapshot& backup, durable_replacement& restored,
                                      register_checker& check) {
    record_scanner scan(backup.file());
    std::uint64_t records = 0;
    for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
        check.look_at(run, records + 1);
        records += run.size();
        progress_count(run.size());
        if (auto failed = restored.write(run.data(), run.size() * record_size)) return *failed;
    }
    if (scan.error()) return *scan.error();
    const auto trailing = static_cast<std::size_t>(backup.size() - scan.whole_length());
    if (auto failed = check.finish(backup.file(), records, trailing)) return *failed;
    return std::nullopt;
}

// How a refusal that --force overrides ends.
constexpr std::string_view unless_forced = "; nothing was restored; restore --force restores it anyway";

// Why BACKUP would take most of the register away, unless --force: it
// holds no record, or fewer than half of the register's and 100 fewer or
// more (a wrong file, or a backup of another register). A register with
// no record loses nothing.
std::optional<std::string> much_smaller(const std::string& name, std::uint64_t records) {
    struct stat st {};
    const std::uint64_t stored =
        lstat(records_file_name, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) / record_size : 0;
    const bool most_taken_away = records == 0 || (records * 2 < stored && stored - records >= 100);
    if (stored == 0 || !most_taken_away) return std::nullopt;
    return name + " holds " + (records == 0 ? std::string("no record") : plural(records, "record", "records")) +
           " and the register it would replace " + std::to_string(stored) + std::string(unless_forced);
}

// What is wrong with the options as given (a usage error).
std::optional<failure> check_restore_options(const restore_settings& options) {
    if (auto wrong = check_as_of(options.as_of, *restore_app)) return wrong;
    const bool has_id = restore_app->count("--id") > 0;
    if (has_id && !options.as_of.given()) return failure("--id is for --as-of only");
    if (has_id && options.id.empty()) return failure("--id needs an ID");
    if (options.as_of.given() && !options.backup.empty()) {
        return failure("with --as-of the records come from the history: no BACKUP");
    }
    if (has_id && options.force) return failure("--force is for a whole register, not for --id");
    if (has_id && restore_app->count("--keep") > 0) return failure("--keep is for a whole register, not for --id");
    if (!options.as_of.given() && options.backup.empty()) return failure("BACKUP is required");
    return std::nullopt;
}

// The records to put back and how the messages name them.
struct backup_to_restore {
    register_snapshot snapshot;
    std::string name;
};

// BACKUP, or the register as it stood then; when there is none, the
// failure has been reported.
std::optional<backup_to_restore> open_backup(const restore_settings& options) {
    if (options.as_of.given()) {
        auto rebuilt = register_as_of(options.as_of);
        if (!rebuilt) {
            report_safely(rebuilt.why().sentence);
            return std::nullopt;
        }
        return backup_to_restore{std::move(rebuilt->snapshot), rebuilt->name};
    }
    io_error error;
    auto backup = register_snapshot::take(error, options.backup.c_str(), true);
    if (!backup) {
        report_safely(error.message());
        return std::nullopt;
    }
    return backup_to_restore{std::move(*backup), options.backup};
}

// Whether a record of the ID is stored in the register (reported when it
// is, and when the register cannot be read).
bool id_is_stored(const register_snapshot& current, const std::string& id) {
    record_scanner scan(current.file());
    for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
        for (const rcrd& r : run) {
            if (!id_equals(r, id)) continue;
            report("a record with the ID \"" + echoed(id) + "\" is stored now; restore --id puts back only a record "
                          "no longer stored");
            return true;
        }
    }
    if (scan.error()) report(scan.error()->message());
    return scan.error().has_value();
}

// The records of the ID as they stood then, and the step that was.
struct records_then {
    std::vector<rcrd> records;
    history_step step;
};
result<records_then> records_of_id_then(const restore_settings& options) {
    auto h = open_history_of_this_register(options.as_of.history);
    if (!h) return h.why();
    auto step = step_as_of(*h, options.as_of);
    if (!step) return step.why();
    records_then found{{}, *step};
    auto failed = h->each_record_at(*step, options.id, [&](const rcrd& r) { found.records.push_back(r); });
    if (failed) return *failed;
    return found;
}

// restore --as-of TIME --id ID: the records of ID as they stood then put
// back after the register's whole records, when no record of ID is stored
// now.
int put_back_one_id(const restore_settings& options, const register_writer& writer) {
    auto current = take_snapshot();
    if (!current) return exit_failure;
    if (id_is_stored(*current, options.id)) return exit_failure;
    auto then = records_of_id_then(options);
    if (!then) {
        report_safely(then.why().sentence);
        return exit_failure;
    }
    const std::string step = "step " + std::to_string(then->step.number) + " of " + options.as_of.history;
    if (then->records.empty()) {
        report_safely("no record with the ID \"" + echoed(options.id) + "\" was stored as of " + echoed(options.as_of.time) + " (" +
                      step + "); nothing was restored");
        return exit_failure;
    }
    if (auto unwritten = writer.append(*current, then->records)) {
        report(unwritten->sentence + "; nothing was restored");
        return exit_failure;
    }
    report_safely("put back " + plural(then->records.size(), "record", "records") + " with the ID \"" + echoed(options.id) +
                  "\" as of " + echoed(options.as_of.time) + " (" + step + ")");
    return exit_success;
}

int run_restore() {
    if (auto wrong = check_restore_options(settings)) return usage_failure("restore", shown_safely(wrong->sentence));
    const restore_settings& options = settings;
    auto writer = register_writer::begin("restore");
    if (!writer) {
        report_safely(writer.why().sentence);
        return exit_failure;
    }
    if (restore_app->count("--id") > 0) return put_back_one_id(options, *writer);
    auto opened = open_backup(options);
    if (!opened) return exit_failure;
    const std::string name = opened->name;
    std::optional<register_snapshot> backup(std::move(opened->snapshot));
    opened.reset();
    if (is_the_register(records_file_name, *backup)) {
        report_safely(name + " is the register itself; restore puts back another file");
        return exit_failure;
    }
    if (backup->whole_records() > register_checker::most_records) {
        report_safely(name + " holds more records than restore can check");
        return exit_failure;
    }
    // A file of another kind is no backup, --force or not.
    if (auto kind = foreign_content(backup->file())) {
        report_safely(name + " " + *kind + "; nothing was restored");
        return exit_failure;
    }
    if (auto smaller = much_smaller(name, backup->whole_records()); smaller && !options.force) {
        report_safely(*smaller);
        return exit_failure;
    }
    // Under the session lock no deletion or import runs: a `temp` is a
    // crash's, and goes.
    auto restored = writer->new_register();
    if (!restored) {
        report(restored.why().sentence + "; nothing was restored");
        return exit_failure;
    }
    unfinished_file cleanup(temp_file_name);
    // BACKUP's problems on standard error: the first few in full, then a
    // count.
    first_few problems(20, report_safely);
    register_checker check(backup->whole_records(), [&](std::string_view line, bool is_problem) {
        if (is_problem) problems.add(name + ": " + std::string(line));
    });
    std::optional<progress> meter(std::in_place, "restore: checking and copying " + name, backup->whole_records());
    if (auto failed = check_and_copy(*backup, *restored, check)) {
        report_safely(failed->sentence + "; nothing was restored");
        return exit_failure;
    }
    const std::uint64_t records = backup->whole_records();
    backup.reset();
    meter.reset();
    problems.finish("more problem", "more problems", " not shown");
    if (check.problems() > 0 && !options.force) {
        report_safely(name + " has " + plural(check.problems(), "problem", "problems") +
                      " (as check reports them)" + std::string(unless_forced));
        return exit_failure;
    }
    auto kept = writer->keep_the_register(report_safely);
    if (!kept) {
        report(kept.why().sentence + "; nothing was restored");
        return exit_failure;
    }
    if (!kept->empty()) report("kept the register being replaced as " + *kept);
    if (auto failed = register_writer::put_in_place(*restored)) {
        report(failed->sentence + "; nothing was restored");
        return exit_failure;
    }
    cleanup.finished();
    if (auto unsettled = register_writer::settle_kept_copy(*kept)) report(unsettled->sentence);
    report_safely("restored " + plural(records, "record", "records") + " from " + name);
    if (options.keep > 0) remove_oldest_dated(".", kept_copy_prefix, options.keep, *kept, "kept copy", report_safely);
    return exit_success;
}

void add_restore_options(CLI::App& command) {
    restore_app = &command;
    command.add_flag("--force", settings.force,
                     "Restore a backup with problems too (a trailing piece is dropped), or one that holds no "
                     "record or far fewer than the register");
    command.add_option("BACKUP", settings.backup, "The backup to put back: a file of records")->type_name("");
    command.add_option("--keep", settings.keep,
                       "Then remove the oldest copies kept by restores (" + std::string(kept_copy_prefix) +
                           "*) beyond the newest N, the one just kept among them (default: keep every one)")
        ->option_text("N")
        ->check(whole_number_from(1));
    add_as_of_options(command, settings.as_of);
    command.add_option("--id", settings.id,
                       "With --as-of: put back only the records of ID as they stood then, after the "
                       "register's records, when none of ID is stored now")
        ->option_text("ID");
    command.footer(
        "Puts the records of BACKUP in place of filename. BACKUP is checked as check "
        "does and refused with any problem unless --force, and so is one with no record, or "
        "with fewer than half of the register's records and 100 fewer or more. A CSV, JSON "
        "Lines or SQLite file is refused even with --force: import reads the text. The register being replaced "
        "is first kept as " + std::string(kept_copy_prefix) + "YYYYMMDDTHHMMSSZ (UTC) in the "
        "register directory, made durable and named; then the new register takes "
        "filename's place in one step, keeping its mode. With --as-of, the register as it "
        "stood at TIME, rebuilt from the history, is put back the same way; with --id as "
        "well, only the records of ID as they stood then, after the register's records, "
        "when none of ID is stored now (a deletion undone). Takes the session lock: "
        "refused while a session runs. The kept copies stay until removed by hand, or by --keep N.\n");
}

}  // namespace

const admin_command restore_command = {"restore", "Put a backup back in place of the register",
                                       add_restore_options, run_restore};
