/*
 * Judges whether the working directory's mode and owner are acceptable, and finds the process
 * holding a flock on it. The check ends in a sentence with a shell command to run. The search
 * matches lines of /proc/locks to the directory by device and inode, then reads the holder's
 * details from its /proc entry. That is a look at a moving system: the holder may exit between any
 * two steps, so its answer serves for messages, not for deciding who has the lock.
 */
#include "register_directory.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

#include "text.hpp"

std::optional<std::string> account_name(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[1024];
    // The entry's strings lie in the local buffer, so the name is copied out before returning. An
    // entry too large for the buffer fails the call and counts as no account.
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        return std::string(found->pw_name);
    }
    return std::nullopt;
}

std::string user_name(uid_t uid) { return account_name(uid).value_or("user " + std::to_string(uid)); }

std::string working_directory() {
    // Given no buffer, getcwd allocates one with malloc, hence the free as deleter.
    std::unique_ptr<char, decltype(&std::free)> path(getcwd(nullptr, 0), &std::free);
    return path ? std::string(path.get()) : std::string(".");
}

namespace {

// A path as a shell word: quoted unless it holds only plain characters.
std::string shell_word(std::string_view path) {
    constexpr std::string_view plain =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:@%";
    // An empty path goes on to be quoted, since unquoted it would vanish from the command.
    if (!path.empty() && path.find_first_not_of(plain) == std::string_view::npos) {
        return std::string(path);
    }
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string octal_mode(mode_t mode) {
    char text[8];
    // The mask drops the file type bits, leaving at most four digits: 040757 gives 0757.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A line of /proc/locks held by a process (not a waiter's "->" line):
// "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234567 0 EOF". The device is
// major:minor in hexadecimal.
struct listed_lock {
    std::string kind;
    long pid = 0;
    unsigned major = 0, minor = 0;
    std::uint64_t inode = 0;
};

std::optional<listed_lock> parse_lock_line(const std::string& line) {
    std::istringstream words(line);
    std::string number, kind, advisory, access, device;
    listed_lock lock;
    // In a waiter's line the arrow stands where the kind would be.
    if (!(words >> number >> kind) || kind == "->") return std::nullopt;
    if (!(words >> advisory >> access >> lock.pid >> device)) return std::nullopt;
    // The inode is decimal, unlike the device: fd:01:1234567 gives major 253, minor 1, inode
    // 1234567.
    if (std::sscanf(device.c_str(), "%x:%x:%" SCNu64, &lock.major, &lock.minor, &lock.inode) != 3) {
        return std::nullopt;
    }
    lock.kind = kind;
    return lock;
}

std::string first_line_of(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// A process's command line, its words as the kernel keeps them (each
// ended by a NUL).
std::vector<std::string> command_line_of(const std::string& process) {
    std::ifstream file(process + "/cmdline", std::ios::binary);
    std::vector<std::string> words;
    // An empty argument stays as an empty word; an unreadable file gives an empty list.
    for (std::string word; std::getline(file, word, '\0');) words.push_back(word);
    return words;
}

// The program's name: the last part of the name it was started by, which
// the kernel's own name for it (15 bytes at most) may cut short.
std::string program_name(const std::vector<std::string>& arguments, const std::string& process) {
    if (!arguments.empty()) {
        const std::string& started_as = arguments.front();
        // Without a slash, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
        std::string name = started_as.substr(started_as.rfind('/') + 1);
        if (!name.empty()) return name;
    }
    return first_line_of(process + "/comm");
}

}  // namespace

std::optional<std::string> register_directory_problem() {
    struct stat st {};
    if (stat(".", &st) != 0) {
        return "cannot examine the register directory: " + std::string(std::strerror(errno));
    }
    const std::string name = working_directory();
    // Tested before the owner, so even a directory of the user's own is refused; a sticky bit, as
    // in mode 1777, makes no difference.
    if ((st.st_mode & S_IWOTH) != 0) {
        return "the register directory " + name + " can be written by every user (mode " +
               octal_mode(st.st_mode) +
               "), so any of them could put files of their own in place of the register's; "
               "mend it with: chmod o-w " + shell_word(name);
    }
    const uid_t self = geteuid();
    if (st.st_uid != self && st.st_uid != 0) {
        const std::string owner = user_name(st.st_uid);
        const std::string runner = user_name(self);
        // For root the two accepted owners are the same, so the sentence names just one.
        const std::string neither = self == 0 ? "not to root, who runs this"
                                              : "neither to " + runner + ", who runs this, nor to root";
        return "the register directory " + name + " belongs to " + owner + ", " + neither +
               ", so " + owner + " could put files of their own in place of the register's; "
               "mend it " + (self == 0 ? "" : "as root ") + "with: chown " + runner + " " +
               shell_word(name);
    }
    return std::nullopt;
}

std::optional<lock_holder> session_lock_holder() {
    struct stat st {};
    if (stat(".", &st) != 0) return std::nullopt;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        auto lock = parse_lock_line(line);
        // A pid of zero or less leads to no process directory, so such a line cannot name a
        // holder.
        if (!lock || lock->kind != "FLOCK" || lock->pid <= 0) continue;
        if (lock->major != major(st.st_dev) || lock->minor != minor(st.st_dev) ||
            lock->inode != st.st_ino) {
            continue;
        }
        const std::string process = "/proc/" + std::to_string(lock->pid);
        struct stat owner {};
        // The holder may have exited since the list was read.
        if (stat(process.c_str(), &owner) != 0) return std::nullopt;
        auto arguments = command_line_of(process);
        // Must come before the arguments are moved into the result below.
        std::string command = program_name(arguments, process);
        return lock_holder{static_cast<pid_t>(lock->pid), std::move(command), user_name(owner.st_uid),
                           std::move(arguments)};
    }
    return std::nullopt;
}

std::string holder_sentence(const lock_holder& holder) {
    std::string text = "the lock on the register directory is held by process " +
                       std::to_string(holder.pid);
    // A process names itself: its name is shown, never obeyed.
    if (!holder.command.empty()) text += " (" + shown_safely(holder.command) + ")";
    return text + ", run by " + holder.user;
}
