// The register in its directory as the admin tool's commands meet it: the
// directory's name as the operator knows it, why `filename` is no register
// to read, the snapshot a reading command takes and the session lock a
// writing one takes (each reporting why it cannot be had), the mark of the
// user a writing command runs for, the register file's mode, and whether
// a path names the register.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "author_mark.hpp"
#include "storage.hpp"

// The files of the admin tool's own in a register directory, beside the
// shared modules' (filename, temp, login.conf, the author mark): the
// register's identity (register_identity.hpp).
inline constexpr const char* identity_file_name = "identity";

// The register directory as the operator knows it: -C's DIR as given, or
// the working directory's path.
void name_register_directory(std::string name);
const std::string& register_directory();

// What a file that is not a regular file is, as the operator would say
// it: "a symbolic link", "a directory", "a FIFO", ...
std::string_view file_kind(mode_t mode);

// Why `filename` is no register to read, when it is absent ("no register in
// DIR (no file named filename there)") or something else than a regular
// file (a symbolic link, a directory, ...): one sentence for every command.
// None when a regular file stands there.
std::optional<std::string> register_missing();

// A snapshot of the register for a reading command; when it cannot be
// taken, the failure is reported and there is none.
std::optional<register_snapshot> take_snapshot();

// The session lock for a command that writes the register; when a session
// runs or the lock cannot be taken, the sentence why not is reported and
// there is none.
std::optional<session_lock> take_session_lock(std::string_view command);
// Why `command` cannot have the session lock another process holds: a
// session, another import, a restore..., naming the holder's process.
std::string session_lock_refusal(std::string_view command);

// For a command that writes the register, under the session lock: the
// mark naming the Unix user who runs it as the author of what it writes,
// for the history's watcher, until the command ends. None when it could
// not be made: the change is then recorded with no author.
std::optional<author_mark> mark_the_running_user();

// The mode of `filename`, which a new register replacing it keeps; 0600
// when there is none yet.
mode_t register_file_mode();

// Whether two files' status names one file (the same device and inode).
bool same_file(const struct stat& a, const struct stat& b);
// Whether `path` names the register the snapshot holds (a file a backup or
// an export must never replace).
bool is_the_register(const std::string& path, const register_snapshot& snapshot);
// Whether `path` names this register's `filename`, by whatever name.
bool names_the_register(const std::string& path);
