// restore: a backup put back in place of the register.
//
// It writes the register, so it takes the session lock, as import does.
// One pass over BACKUP checks it as `check` does and writes its whole
// records to `temp`. Only when BACKUP is sound (or --force is given) is the
// register being replaced kept as filename.before-restore-STAMP (a second
// name for the same file), made durable and named; then `temp` is made
// durable and renamed over `filename`. A kill at any moment leaves the old
// register or the restored one, and a kept copy once named is whole.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <ctime>
#include <string>

#include "command.hpp"
#include "destination.hpp"
#include "output.hpp"
#include "register_check.hpp"

namespace {

struct restore_settings {
    std::string backup;
    bool force = false;
};
restore_settings settings;

constexpr std::string_view kept_prefix = "filename.before-restore-";

// BACKUP's problems on standard error: the first few in full, then a count.
class problem_lines {
public:
    explicit problem_lines(std::string backup) : backup_(std::move(backup)) {}
    void add(std::string_view line) {
        if (++count_ <= shown) report_safely(backup_ + ": " + std::string(line));
    }
    void finish() const {
        if (count_ > shown) report(plural(count_ - shown, "more problem", "more problems") + " not shown");
    }

private:
    static constexpr std::uint64_t shown = 20;
    std::string backup_;
    std::uint64_t count_ = 0;
};

// One pass over the backup: checked as check does, its whole records
// written to the new register.
std::optional<failure> check_and_copy(const register_snapshot& backup, durable_replacement& restored,
                                      register_checker& check) {
    record_scanner scan(backup.file());
    std::uint64_t records = 0;
    for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
        check.look_at(run, records + 1);
        records += run.size();
        if (auto failed = restored.write(run.data(), run.size() * record_size)) return *failed;
    }
    if (scan.error()) return *scan.error();
    const auto trailing = static_cast<std::size_t>(backup.size() - scan.whole_length());
    if (auto failed = check.finish(backup.file(), records, trailing)) return *failed;
    return std::nullopt;
}

// The register about to be replaced, kept under a dated name in the
// register directory: a second name for the very file (a hard link), so
// that nothing is copied and nothing can be kept in part; the rename that
// follows leaves the old file under that name alone. Where the file system
// has no hard links it is copied as a backup is. Made durable, then named
// on standard error. Returns the name ("" when there is no register yet),
// or nothing when it could not be kept (reported).
// The register copied to `kept`, as a backup is written.
std::optional<std::string> copy_the_register(const std::string& kept) {
    io_error error;
    auto current = register_snapshot::take(error);
    if (!current) {
        report(error.message() + "; nothing was restored");
        return std::nullopt;
    }
    auto copy = output_file::create(kept, {destination_kind::kept_copy, false, kept_prefix});
    if (!copy) {
        report(copy.why().sentence + "; nothing was restored");
        return std::nullopt;
    }
    auto failed = copy_all(current->file(), *copy);
    if (!failed) failed = copy->commit();
    if (failed) {
        report("cannot keep the register before restoring: " + failed->sentence + "; nothing was restored");
        return std::nullopt;
    }
    report("kept the register being replaced as " + kept);
    return kept;
}

std::optional<std::string> keep_the_register() {
    struct stat st {};
    if (lstat(records_file_name, &st) != 0 && errno == ENOENT) return "";
    for (;;) {
        const std::string kept = free_dated_name(".", kept_prefix, std::time(nullptr));
        if (link(records_file_name, kept.c_str()) == 0) {
            if (auto failed = sync_directory()) {
                report(failed->message() + "; nothing was restored");
                unlink(kept.c_str());
                return std::nullopt;
            }
            report("kept the register being replaced as " + kept);
            return kept;
        }
        if (errno == EEXIST) continue;  // taken meanwhile: the next free name
        if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK) return copy_the_register(kept);
        report(io_error{kept, "link", errno}.message() + "; nothing was restored");
        return std::nullopt;
    }
}

int run_restore() {
    const restore_settings& options = settings;
    auto lock = take_session_lock("restore");
    if (!lock) return exit_failure;
    io_error error;
    auto backup = register_snapshot::take(error, options.backup.c_str(), true);
    if (!backup) {
        report_safely(error.message());
        return exit_failure;
    }
    if (is_the_register(records_file_name, *backup)) {
        report_safely(options.backup + " is the register itself; restore puts back another file");
        return exit_failure;
    }
    if (backup->whole_records() > register_checker::most_records) {
        report_safely(options.backup + " holds more records than restore can check");
        return exit_failure;
    }
    // Under the session lock no deletion or import runs: a `temp` is a
    // crash's, and goes.
    auto restored = new_replacement(records_file_name, temp_file_name, register_file_mode());
    if (!restored) {
        report(restored.why().sentence + "; nothing was restored");
        return exit_failure;
    }
    unfinished_file cleanup(temp_file_name);
    problem_lines problems(options.backup);
    register_checker check(backup->whole_records(), [&](std::string_view line, bool is_problem) {
        if (is_problem) problems.add(line);
    });
    if (auto failed = check_and_copy(*backup, *restored, check)) {
        report_safely(failed->sentence + "; nothing was restored");
        return exit_failure;
    }
    const std::uint64_t records = backup->whole_records();
    backup.reset();
    problems.finish();
    if (check.problems() > 0 && !options.force) {
        report_safely(options.backup + " has " + plural(check.problems(), "problem", "problems") +
                      " (as check reports them); nothing was restored; restore --force restores it anyway");
        return exit_failure;
    }
    const auto kept = keep_the_register();
    if (!kept) return exit_failure;
    // A failure after the rename (making it durable) does not undo it.
    if (auto failed = restored->commit(); failed && !restored->in_place()) {
        report(failed->message() + "; nothing was restored");
        return exit_failure;
    }
    cleanup.finished();
    // No longer the register, the kept copy gets a backup's mode.
    if (!kept->empty() && chmod(kept->c_str(), 0600) != 0) {
        report(io_error{*kept, "fchmod", errno}.message());
    }
    report_safely("restored " + plural(records, "record", "records") + " from " + options.backup);
    return exit_success;
}

void add_restore_options(CLI::App& command) {
    command.add_flag("--force", settings.force,
                     "Restore a backup with problems too (a trailing piece is dropped)");
    command.add_option("BACKUP", settings.backup, "The backup to put back: a file of records")
        ->required()
        ->type_name("");
    command.footer(
        "Puts the records of BACKUP in place of filename. BACKUP is checked as check "
        "does and refused with any problem unless --force. The register being replaced "
        "is first kept as filename.before-restore-YYYYMMDDTHHMMSSZ (UTC) in the "
        "register directory, made durable and named; then the new register takes "
        "filename's place in one step, keeping its mode. Takes the session lock: "
        "refused while a session runs.\n");
}

}  // namespace

const admin_command restore_command = {"restore", "Put a backup back in place of the register",
                                       add_restore_options, run_restore};
