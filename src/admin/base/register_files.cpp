#include "base/register_files.hpp"

#include <cerrno>
#include <vector>

#include "base/messages.hpp"
#include "register_directory.hpp"

std::string_view file_kind(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "something other than a regular file";
}

namespace {

std::string directory_name;

}  // namespace

void name_register_directory(std::string name) { directory_name = std::move(name); }

const std::string& register_directory() {
    if (directory_name.empty()) directory_name = working_directory();
    return directory_name;
}

std::optional<std::string> register_missing() {
    struct stat st {};
    if (lstat(records_file_name, &st) != 0) {
        if (errno != ENOENT) return std::nullopt;  // the open that follows names the error
        return "no register in " + register_directory() + " (no file named " + records_file_name + " there)";
    }
    if (S_ISREG(st.st_mode)) return std::nullopt;
    std::string text = std::string(records_file_name) + " in " + register_directory() + " is " +
                       std::string(file_kind(st.st_mode)) + ", not a register";
    // The menu program and the tool alike never follow one there.
    if (S_ISLNK(st.st_mode)) text += " (a link there is never followed)";
    return text;
}

namespace {

// The command a run of this tool is running, read from its command line:
// the first word after the tool's own options (-C DIR). Nothing for
// another program.
std::optional<std::string> admin_command_run_by(const lock_holder& holder) {
    if (holder.command != admin_tool_name) return std::nullopt;
    const std::vector<std::string>& words = holder.arguments;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "-C") {
            ++i;  // its directory
        } else if (!words[i].starts_with("-")) {
            return words[i];
        }
    }
    return std::string(admin_tool_name);
}

}  // namespace

std::string session_lock_refusal(std::string_view command) {
    const std::optional<lock_holder> holder = session_lock_holder();
    const std::optional<std::string> writer = holder ? admin_command_run_by(*holder) : std::nullopt;
    // Who holds the lock is read from the kernel's list of locks, so the
    // sentence is true in every instant, also before the holder has
    // written anything.
    std::string text;
    if (!writer) {
        text = "a session is using the register in this directory, and " + std::string(command) +
               " writes the register";
    } else if (*writer == command) {
        text = "another " + *writer + " is writing the register in this directory";
    } else {
        text = std::string(writer->starts_with("i") ? "an " : "a ") + *writer +
               " is writing the register in this directory";
    }
    if (holder) text += "; " + holder_sentence(*holder);
    return text + "; try again once " + (writer ? "it" : "the session") + " has ended";
}

mode_t register_file_mode() {
    struct stat st {};
    if (lstat(records_file_name, &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    return 0600;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool is_the_register(const std::string& path, const register_snapshot& snapshot) {
    struct stat register_file {};
    struct stat target {};
    return fstat(snapshot.file().fd(), &register_file) == 0 && stat(path.c_str(), &target) == 0 &&
           same_file(register_file, target);
}

bool names_the_register(const std::string& path) {
    struct stat register_file {};
    struct stat target {};
    return stat(records_file_name, &register_file) == 0 && stat(path.c_str(), &target) == 0 &&
           same_file(register_file, target);
}
