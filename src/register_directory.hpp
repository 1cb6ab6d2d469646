// The register directory itself (the working directory): whether it can
// be trusted to hold a register, and who holds its session lock.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// Why the register directory may not hold a register that is written:
// every user may write to it (the world-write bit), or it belongs neither
// to the user running the program nor to root, so that another user could
// put files of their own in place of the register's. A directory its group
// may write stays allowed (an office may share one). The refusal is one
// sentence, naming the directory and the chmod or chown that mends it;
// nothing when the directory can be trusted.
std::optional<std::string> register_directory_problem();

// The name of the user account with the ID, if there is one; in a
// sentence, that name or "user 1234".
std::optional<std::string> account_name(uid_t uid);
std::string user_name(uid_t uid);

// The working directory's path, as the operator can type it again; "."
// when it cannot be known.
std::string working_directory();

// The process holding the session lock on the register directory (its
// flock), as the kernel lists it in /proc/locks: its number, its program's
// name (the file name it was started by, or else the kernel's short name
// for it), the user it runs as and its command line. Nothing when no
// holder can be found (no /proc, or a process out of sight).
struct lock_holder {
    pid_t pid;
    std::string command;
    std::string user;
    std::vector<std::string> arguments;  // empty when they cannot be read
};
std::optional<lock_holder> session_lock_holder();

// A sentence naming the holder: "the lock on the register directory is
// held by process 4242 (prisoner-record), run by alice".
std::string holder_sentence(const lock_holder& holder);
