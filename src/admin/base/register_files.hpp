// The register in its directory as the admin tool's commands meet it: the
// directory's name as the operator knows it, why `filename` is no register
// to read, who holds the session lock, the register file's mode, whether
// a path names the register, and the names of the files the tool keeps
// beside it.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "storage.hpp"

// The files of the admin tool's own in a register directory, beside the
// shared modules' (filename, temp, login.conf, the author mark): the
// register's identity (register_identity.hpp), its history (the watcher's
// default, history/history.hpp) with the companions SQLite keeps beside a
// database it writes (its write-ahead log, its shared memory, its
// journal), and the copies of the register that restore keeps, each a
// dated name of the prefix (destination.hpp).
inline constexpr const char* identity_file_name = "identity";
inline constexpr const char* history_file_name = "history.db";
inline constexpr std::string_view database_companions[] = {"-wal", "-shm", "-journal"};
inline constexpr std::string_view kept_copy_prefix = "filename.before-restore-";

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

// Why `command`, which writes the register, cannot have the session lock
// another process holds (register_writer.hpp): a session, another import,
// a restore..., naming the holder's process.
std::string session_lock_refusal(std::string_view command);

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
