// The admin tool run on a register of the test's own, and what the tests of
// its commands share: the exit status, a register of awkward values, and
// the stored fields' names as a CSV header.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "pty_session.hpp"
#include "register_session.hpp"

#ifndef PRISONER_ADMIN_BIN
#define PRISONER_ADMIN_BIN "prisoner-record-admin"
#endif

// The tool's command line: the built tool, then `args`.
std::vector<std::string> admin_command(std::vector<std::string> args);

// The exit status of a run that ended by itself; -1 when a signal ended it.
int exit_status(const script_result& r);

// Starts argv in `dir` in the background, with standard input from the
// file `input` (or nothing), its standard error to the file `errors` (or
// thrown away) and its output thrown away; returns its process ID.
pid_t spawn(const std::string& dir, std::vector<std::string> argv, const std::string& input = "",
            const std::string& errors = "");

// Waits for a process spawn() started and returns its exit status; -1 when
// a signal ended it, or when it hung (ran on past the hang limit) and was
// killed.
int wait_status(pid_t pid);

// How a refusal names the holder of the session lock: "the lock on the
// register directory is held by process PID (PROGRAM), run by USER".
std::string lock_held_by(pid_t pid, std::string_view program);

// A test of the admin tool in a register directory of its own.
class admin_tool_test : public session::register_dir {
protected:
    // Runs the tool in the register directory, `input` on standard input.
    script_result admin(std::vector<std::string> args, std::string_view input = "") const;
};

// Every awkward value (separators, quotes, blanks, formula starts, UTF-8 of
// every length, texts that fill their field), spread over the fields of
// `count` records with IDs of their own.
std::string awkward_register(int count);

// The stored fields' names in stored order with commas between: the header
// of a CSV file, without its line end.
std::string field_list();
