// backup: a copy of the register as it stood at one moment.
//
// The copy is read from a snapshot (the shared lock holds off every add
// and edit for the length of the read) and written to a new file beside
// DEST, which takes DEST's place only once it is complete and durable.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <memory>
#include <string>

#include "command.hpp"
#include "console.hpp"
#include "output.hpp"

namespace {

struct backup_settings {
    std::string destination;
};
backup_settings settings;

// Copies every byte of the snapshot, in large reads, to write(bytes, count).
template <typename Write>
std::optional<failure> copy_snapshot(const register_snapshot& snapshot, Write write) {
    constexpr std::size_t buffer_size = std::size_t{1} << 20;
    std::unique_ptr<char[]> buffer(new char[buffer_size]);
    for (;;) {
        ssize_t n = sys.read(snapshot.file().fd(), buffer.get(), buffer_size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_error{snapshot.file().name(), "read", errno};
        if (n == 0) return std::nullopt;
        if (auto failed = write(buffer.get(), static_cast<std::size_t>(n))) return failed;
    }
}

std::string copied_text(const register_snapshot& snapshot, const std::string& destination) {
    const std::size_t records = snapshot.whole_records();
    std::string text = "copied " + plural(records, "record", "records");
    const auto trailing = static_cast<std::size_t>(snapshot.size()) - records * record_size;
    if (trailing > 0) text += " and a trailing piece of " + plural(trailing, "byte", "bytes");
    return text + " to " + destination;
}

// Everything after the snapshot is taken; the snapshot goes once read.
std::optional<failure> back_up(std::optional<register_snapshot>& snapshot, const std::string& destination) {
    auto copy = output_file::create(destination, true);
    if (!copy) return copy.why();
    auto failed = copy_snapshot(*snapshot, [&](const char* bytes, std::size_t count) { return copy->write(bytes, count); });
    snapshot.reset();  // the read is done: the session may write again
    return failed ? failed : copy->commit();
}

// backup -: the copy to standard output, for a pipe or a file the shell
// opened; never to a terminal, which would take the bytes for its own.
std::optional<failure> back_up_to_standard_output(std::optional<register_snapshot>& snapshot) {
    if (output_is_terminal()) return "standard output is a terminal; backup - writes the register's bytes to a pipe or a file";
    text_output out;
    auto failed = copy_snapshot(*snapshot, [&](const char* bytes, std::size_t count) {
        out.text().append(bytes, count);
        return out.flush();
    });
    snapshot.reset();
    return failed ? failed : out.finish();
}

int run_backup() {
    const std::string& destination = settings.destination;
    auto snapshot = take_snapshot();
    if (!snapshot) return exit_failure;
    if (is_the_register(destination, *snapshot)) {
        report(destination + " is the register itself; a backup goes to another file");
        return exit_failure;
    }
    if (auto refused = refused_directory(destination)) {
        report(refused->sentence);
        return exit_failure;
    }
    const bool to_standard_output = names_standard_output(destination);
    const std::string copied = copied_text(*snapshot, to_standard_output ? "standard output" : destination);
    auto failed = to_standard_output ? back_up_to_standard_output(snapshot) : back_up(snapshot, destination);
    if (failed) {
        report(to_standard_output ? failed->sentence : "cannot back up to " + destination + ": " + failed->sentence);
        return exit_failure;
    }
    report(copied);
    return exit_success;
}

void add_backup_options(CLI::App& command) {
    command.add_option("DEST", settings.destination, "The file to write the copy to, or - for standard output")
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
