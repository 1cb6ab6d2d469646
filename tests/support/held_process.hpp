// A program started in the background and held, stopped under ptrace, at a
// chosen moment of its work: the instant one of its system calls has
// returned. While it is held the test looks at what it has done so far, or
// runs another program beside it; then it lets it go on, or sends it a
// signal that arrives at that very instant. No moment is caught by timing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A system call the program has made: its number, its arguments and what
// it returned.
struct call_made {
    long number;
    std::uint64_t arguments[6];
    std::int64_t result;
};

// Where file descriptor `fd` of process `pid` leads (its /proc link); ""
// when it cannot be read.
std::string target_of(pid_t pid, std::uint64_t fd);

// Whether the program is to be held once `call` has returned.
using moment = std::function<bool(pid_t pid, const call_made& call)>;

// The program has taken the session lock on `dir` (flock on the directory
// returned 0), before its next step.
moment after_session_lock(const std::string& dir);
// The program has made the file `path(pid)` (an open that created it
// returned).
moment after_file_made(std::function<std::string(pid_t)> path);
// The program has taken an open-file-description lock on the file
// `path(pid)`, as a writer marks its temporary file.
moment after_lock_on(std::function<std::string(pid_t)> path);

// Starts argv in `dir`, its standard streams on /dev/null, and runs it until
// `at`; returns its process ID, held there, or -1 when it ended first.
pid_t spawn_held(const std::string& dir, std::vector<std::string> argv, const moment& at);

// Lets a held program go on; with `signal`, that signal is its next event.
// wait_status() then waits for it.
void go_on(pid_t held, int signal = 0);
