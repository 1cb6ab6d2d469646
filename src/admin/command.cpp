/*
 * Holds what the admin commands share: messages on standard error, the wording of failed calls,
 * taking the snapshot and the session lock, and removing a temporary file when a signal stops the
 * tool. The take functions report their own failure and return nothing, so a caller only has to
 * stop.
 */
#include "command.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "console.hpp"

namespace {

// The verb for a failed call: "cannot VERB FILE".
std::string_view verb_of(std::string_view call) {
    struct verb {
        std::string_view call, verb;
    };
    static constexpr verb verbs[] = {
        {"open", "open"},       {"read", "read"},     {"pread", "read"},
        {"write", "write"},     {"pwrite", "write"},  {"fsync", "make durable"},
        {"close", "close"},     {"rename", "rename"}, {"lock", "lock"},
        {"stat", "examine"},    {"fchmod", "set the mode of"},
    };
    for (const verb& v : verbs) {
        if (v.call == call) return v.verb;
    }
    // A call missing from the table serves as its own verb.
    return call;
}

}  // namespace

void report(std::string_view text) {
    // Flushed first, so that output printed earlier appears ahead of the message when both go to
    // one terminal.
    flush_output();
    // A string_view need not end in a NUL, so its length is passed as the precision.
    std::fprintf(stderr, "%s: %.*s.\n", admin_tool_name, static_cast<int>(text.size()), text.data());
}

void report_safely(std::string_view text) { report(shown_safely(text)); }

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

int usage_failure(std::string_view command, std::string_view text) {
    flush_output();
    std::fprintf(stderr, "%s: %.*s; see '%s %.*s --help'.\n", admin_tool_name,
                 static_cast<int>(text.size()), text.data(), admin_tool_name,
                 static_cast<int>(command.size()), command.data());
    return exit_usage;
}

std::string failure_text(const io_error& error) {
    // Two cases carry no errno text: the call name "type" stands for a file of the wrong kind, and
    // error 0 for a write cut short.
    if (error.call == "type") return error.file + " is not a regular file";
    std::string text = "cannot " + std::string(verb_of(error.call)) + " " + error.file + ": ";
    text += error.error == 0 ? "the disk took only part of a write" : std::strerror(error.error);
    return text;
}

std::optional<register_snapshot> take_snapshot() {
    io_error error;
    auto snapshot = register_snapshot::take(error);
    if (!snapshot) report(failure_text(error));
    return snapshot;
}

std::optional<session_lock> take_session_lock(std::string_view command) {
    std::optional<session_lock> lock;
    switch (session_lock::try_take(lock)) {
        case session_lock::outcome::taken: return lock;
        case session_lock::outcome::busy:
            report("a session is using the register in this directory, and " + std::string(command) +
                   " writes the register; try again once the session has ended");
            break;
        case session_lock::outcome::unopened: report(failure_text(io_error{".", "open", errno})); break;
        case session_lock::outcome::failed: report(failure_text(io_error{".", "lock", errno})); break;
    }
    return std::nullopt;
}

mode_t register_file_mode() {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link gets the private default 0600, as a missing
    // file does. The mask drops the file type: 0100640 becomes 0640.
    if (lstat(records_file_name, &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    return 0600;
}

// Compares device and inode, not names, so a hard link, a symbolic link or another spelling of the
// path is recognised. A path that cannot be examined counts as a different file.
bool is_the_register(const std::string& path, const register_snapshot& snapshot) {
    struct stat register_file {};
    struct stat target {};
    return fstat(snapshot.file().fd(), &register_file) == 0 && stat(path.c_str(), &target) == 0 &&
           register_file.st_dev == target.st_dev && register_file.st_ino == target.st_ino;
}

namespace {

// A fixed buffer, because a signal handler takes no argument of ours and must not allocate. An
// empty string means there is nothing to remove.
char temp_to_remove[PATH_MAX];

// Uses only calls allowed in a signal handler. Restoring the default action and raising the signal
// again ends the process by that signal, so its parent sees the true cause.
extern "C" void remove_temp_and_stop(int sig) {
    if (temp_to_remove[0] != '\0') unlink(temp_to_remove);
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

temp_removed_on_signal::temp_removed_on_signal(const std::string& temp) {
    // A path that does not fit with its NUL is not registered, and no handler is installed for it.
    if (temp.size() >= sizeof temp_to_remove) return;
    std::memcpy(temp_to_remove, temp.c_str(), temp.size() + 1);
    struct sigaction stop {};
    stop.sa_handler = remove_temp_and_stop;
    sigemptyset(&stop.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(sig, &stop, nullptr);
}

// Clearing the first byte is enough to disarm the removal; the handlers stay installed and from
// then on just end the process.
temp_removed_on_signal::~temp_removed_on_signal() { temp_to_remove[0] = '\0'; }

void output_buffer::flush() {
    if (text_.empty()) return;
    print(text_);
    text_.clear();
}

bool output_succeeded() {
    // Buffered output has to be written out before ferror can tell whether all of it arrived.
    flush_output();
    if (std::ferror(stdout) == 0) return true;
    report(std::string("cannot write standard output: ") + std::strerror(errno));
    return false;
}
