// backup: a copy of the register as it stood at one moment.
//
// The copy is read from a snapshot (the shared lock holds off every add
// and edit for the length of the read) and written to a new file beside
// DEST, which takes DEST's place only once it is complete and durable. A
// backup never writes onto a register: the destination rules
// (destination.hpp) refuse a register's files and directories.
//
// With --into DIR it takes a dated name of its own in DIR, and --keep N
// then removes the oldest dated backups beyond the newest N.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "as_of.hpp"
#include "base/destination.hpp"
#include "base/output.hpp"
#include "base/register_files.hpp"
#include "command.hpp"
#include "console.hpp"
#include "options.hpp"

namespace {

struct backup_settings {
    std::string destination;
    std::string into;
    unsigned keep = 0;  // 0: keep every backup
    bool force = false;
};
backup_settings settings;

constexpr std::string_view backup_prefix = "filename-";

std::string copied_text(const register_snapshot& snapshot, const std::string& destination) {
    const std::size_t records = snapshot.whole_records();
    std::string text = "copied " + plural(records, "record", "records");
    const auto trailing = static_cast<std::size_t>(snapshot.size()) - records * record_size;
    if (trailing > 0) text += " and a trailing piece of " + plural(trailing, "byte", "bytes");
    return text + " to " + destination;
}

// DIR for --into, created (mode 0700) when absent; a new one's entry is
// made durable before any copy goes into it.
std::optional<failure> prepared_directory(const std::string& dir) {
    bool made = false;
    if (auto failed = make_directory(dir, 0700, made)) {
        if (made) return failure(*failed);
        return failure("cannot create the directory " + dir + ": " + std::strerror(failed->error));
    }
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return failure("cannot examine " + dir + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return failure(dir + " is not a directory");
    return std::nullopt;
}

// Everything after the snapshot is taken; the snapshot goes once read.
std::optional<failure> back_up(std::optional<register_snapshot>& snapshot, output_file& copy) {
    auto failed = copy_all(snapshot->file(), copy);
    snapshot.reset();  // the read is done: the session may write again
    return failed ? failed : copy.commit();
}

// backup -: the copy to standard output, for a pipe or a file the shell
// opened; never to a terminal, which would take the bytes for its own.
int backup_to_standard_output() {
    if (output_is_terminal()) {
        report("standard output is a terminal; backup - writes the register's bytes to a pipe or a file");
        return exit_failure;
    }
    auto snapshot = take_snapshot();
    if (!snapshot) return exit_failure;
    const std::string copied = copied_text(*snapshot, "standard output");
    text_output out;
    auto failed = copy_all(snapshot->file(), out);
    snapshot.reset();  // the read is done: the session may write again
    if (!failed) failed = out.finish();
    if (failed) {
        report(failed->sentence);
        return exit_failure;
    }
    report(copied);
    return exit_success;
}

int backup_to(const std::string& destination, const destination_rules& rules) {
    if (names_standard_output(destination)) return backup_to_standard_output();
    // The destination first: a refused one is refused whatever the register.
    if (auto refused = refused_destination(destination, rules)) {
        report(refused->sentence);
        return exit_failure;
    }
    auto copy = output_file::create(destination, rules, report_safely);
    if (!copy) {
        report_safely("cannot back up to " + destination + ": " + copy.why().sentence);
        return exit_failure;
    }
    auto snapshot = take_snapshot();
    if (!snapshot) return exit_failure;
    if (is_the_register(destination, *snapshot)) {
        report_safely(destination + " is the register itself; a backup goes to another file");
        return exit_failure;
    }
    const std::string copied = copied_text(*snapshot, destination);
    if (auto failed = back_up(snapshot, *copy)) {
        report_safely("cannot back up to " + destination + ": " + failed->sentence);
        return exit_failure;
    }
    report_safely(copied);
    return exit_success;
}

const CLI::App* backup_app = nullptr;

int run_backup() {
    const backup_settings& options = settings;
    const bool into = backup_app->count("--into") > 0;
    if (into == !options.destination.empty()) {
        return usage_failure("backup", "give either DEST or --into DIR");
    }
    if (!into && backup_app->count("--keep") > 0) return usage_failure("backup", "--keep is for --into DIR only");
    if (into && options.force) return usage_failure("backup", "--force is for DEST only: --into never replaces a file");
    if (into && options.into.empty()) return usage_failure("backup", "--into needs a directory");
    if (!into) return backup_to(options.destination, {destination_kind::backup, options.force, {}});

    // The directory is judged before it is made: a register's is refused.
    if (auto reason = register_directory_reason(options.into)) {
        report_safely(options.into + " " + *reason + "; a backup never goes into a register directory");
        return exit_failure;
    }
    if (auto problem = prepared_directory(options.into)) {
        report_safely(problem->sentence);
        return exit_failure;
    }
    const std::string destination = free_dated_name(options.into, backup_prefix, std::time(nullptr));
    const int status = backup_to(destination, {destination_kind::backup, false, backup_prefix});
    if (status == exit_success && options.keep > 0) {
        remove_oldest_dated(options.into, backup_prefix, options.keep, name_part(destination), "backup", report_safely);
    }
    return status;
}

void add_backup_options(CLI::App& command) {
    backup_app = &command;
    command.add_option("DEST", settings.destination, "The file to write the copy to, or - for standard output")->type_name("");
    command.add_option("--into", settings.into,
                       "Write the copy into DIR as filename-YYYYMMDDTHHMMSSZ (UTC), creating DIR "
                       "(mode 0700) when absent")
        ->option_text("DIR");
    command.add_option("--keep", settings.keep,
                       "With --into: then remove the oldest dated backups in DIR beyond the newest N")
        ->option_text("N")
        ->check(whole_number_from(1));
    command.add_flag("--force", settings.force, "Replace an existing DEST (a regular file)");
    command.footer(
        "Writes a copy of filename to DEST: every record whole, the register as it "
        "stood at one moment, also while a session adds, edits or deletes. DEST is "
        "written under a temporary name beside it, made durable and renamed into place, "
        "mode 0600. An existing DEST is replaced only with --force; a DEST that is not "
        "a regular file, a register's own file or a file in a register directory is "
        "refused. restore puts a backup back.\n");
}

}  // namespace

const admin_command backup_command = {"backup", "Write a consistent copy of the register",
                                      add_backup_options, run_backup};
