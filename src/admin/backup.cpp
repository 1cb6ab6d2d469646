// backup: a copy of the register as it stood at one moment.
//
// The copy is read from a snapshot (the shared lock holds off every add
// and edit for the length of the read) and written to a new file beside
// DEST, which takes DEST's place only once it is complete and durable.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "command.hpp"

namespace {

struct backup_settings {
    std::string destination;
};
backup_settings settings;

// ---------------------------------------------------------------------------

// Copies every byte of the snapshot, in large reads.
std::optional<io_error> copy_snapshot(const register_snapshot& snapshot,
                                      durable_replacement& copy) {
    constexpr std::size_t buffer_size = std::size_t{1} << 20;
    std::unique_ptr<char[]> buffer(new char[buffer_size]);
    off_t written = 0;
    off_t handed_to_disk = 0;
    for (;;) {
        ssize_t n = sys.read(snapshot.file().fd(), buffer.get(), buffer_size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_error{snapshot.file().name(), "read", errno};
        if (n == 0) return std::nullopt;
        if (auto failed = copy.write(buffer.get(), static_cast<std::size_t>(n))) return failed;
        written += n;
        if (written - handed_to_disk >= writeback_step) {
            start_writeback(copy.file(), handed_to_disk, written);
            handed_to_disk = written;
        }
    }
}

std::string copied_text(const register_snapshot& snapshot, const std::string& destination) {
    const std::size_t records = snapshot.whole_records();
    std::string text = "copied " + std::to_string(records) + (records == 1 ? " record" : " records");
    const auto trailing = static_cast<std::size_t>(snapshot.size()) - records * record_size;
    if (trailing > 0) {
        text += " and a trailing piece of " + std::to_string(trailing) +
                (trailing == 1 ? " byte" : " bytes");
    }
    return text + " to " + destination;
}

int run_backup() {
    const std::string& destination = settings.destination;
    auto snapshot = take_snapshot();
    if (!snapshot) return exit_failure;
    if (is_the_register(destination, *snapshot)) {
        report(destination + " is the register itself; a backup goes to another file");
        return exit_failure;
    }
    const std::string temp = durable_replacement::temp_name_for(destination);
    unfinished_file cleanup(temp);
    io_error error;
    auto copy = durable_replacement::create(destination, temp, 0600, error);
    if (!copy) {
        report("cannot back up to " + destination + ": " + failure_text(error));
        return exit_failure;
    }
    auto failed = copy_snapshot(*snapshot, *copy);
    const std::string copied = copied_text(*snapshot, destination);
    snapshot.reset();  // the read is done: the session may write again
    if (!failed) failed = copy->commit();
    if (failed) {
        report("cannot back up to " + destination + ": " + failure_text(*failed));
        return exit_failure;
    }
    report(copied);
    return exit_success;
}

void add_backup_options(CLI::App& command) {
    command.add_option("DEST", settings.destination, "The file to write the copy to")
        ->required()->type_name("");
    command.footer(
        "Writes a copy of filename to DEST: every record whole, the register as it "
        "stood at one moment, also while a session adds, edits or deletes. DEST is "
        "written under a temporary name beside it, made durable and renamed into place, "
        "mode 0600; an existing DEST is replaced only once the copy is complete.\n");
}

}  // namespace

const admin_command backup_command = {"backup", "Write a consistent copy of the register",
                                      add_backup_options, run_backup};
