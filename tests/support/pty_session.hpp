// Test harness: runs a program under a pseudo-terminal and types into it as a
// person would, or runs it with its input from a pipe.
//
// Typing discipline. Several screens print their prompt and only then throw
// away typed-ahead input, so keys typed the moment a prompt shows can be lost.
// pty_session therefore types only once the program sits blocked waiting for
// terminal input (read, poll, ppoll, select or pselect6 on the terminal, seen
// in /proc twice in a row with no wake-up in between), and only once every key
// typed before has been taken by the program or discarded by it. Nothing
// here relies on a sleep of fixed length.
//
// Failures. Every wait has a time limit (the tests' hang limit, waiting.hpp,
// unless set_timeout says otherwise), which only a hang reaches. A wait that runs out, or a program that ends while input is
// expected, throws pty_session_error, whose message ends with the last lines
// of the screen; GoogleTest reports it as a failure of the test in progress.
// The destructor kills whatever is still running, so a hang never outlives
// its test.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "waiting.hpp"

#ifndef PRISONER_RECORD_BIN
#define PRISONER_RECORD_BIN "prisoner-record"
#endif
#ifndef PRISONER_PASSWD_BIN
#define PRISONER_PASSWD_BIN "prisoner-record-passwd"
#endif

// Turns every "\r\n" into "\n"; other carriage returns stay.
std::string normalize_newlines(std::string_view raw);

struct pty_session_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class pty_session {
public:
    // Starts argv[0] (looked up in PATH if it has no slash) with the rest of
    // argv as arguments, working directory `dir`, on a new 80x24 pseudo-
    // terminal with default settings (echo on, line mode, "\n" sent out as
    // "\r\n"). The environment holds only PATH, TERM=xterm, LANG=C and any
    // sanitizer options (ASAN_OPTIONS etc.) of the test itself; no other file
    // descriptor is inherited. Throws pty_session_error if it cannot start.
    explicit pty_session(const std::string& dir,
                         std::vector<std::string> argv = {PRISONER_RECORD_BIN});
    ~pty_session();  // SIGKILLs the program's process group if still running
    pty_session(const pty_session&) = delete;
    pty_session& operator=(const pty_session&) = delete;

    // Waits until the program is blocked waiting for terminal input and has
    // taken (or discarded) everything typed before, then collects all its
    // output so far. Throws if the program ends or the time runs out.
    void wait_for_input();

    // wait_for_input(), then sends the keys as a terminal would: Enter is
    // "\r", Ctrl-D "\x04". One answer per call: whatever the program does not
    // read before its next prompt may be thrown away by that prompt.
    void type(std::string_view keys);

    // Waits until the output not yet take()n contains `text` (newlines
    // normalized). Throws on timeout or if the program ends without it. Note
    // the output may already hold more than the text when this returns.
    void wait_for_text(std::string_view text);

    // Output collected so far with "\r\n" turned into "\n" (screen), or as
    // sent (raw). These do not read from the terminal themselves: output is
    // collected by the waits above, so after wait_for_input() or wait_exit()
    // it is complete up to that point.
    std::string screen() const;
    const std::string& raw() const { return raw_; }
    // The part of screen() after the previous take().
    std::string take();

    // Waits for the program to end (collecting all its output) and returns
    // the wait status (use WIFEXITED/WEXITSTATUS). Throws on timeout.
    int wait_exit();

    bool running();
    pid_t pid() const { return pid_; }
    void signal(int sig);  // to the program's process group

    // The terminal's current settings, i.e. the mode the program left it in.
    termios terminal_mode() const;

    void set_timeout(std::chrono::milliseconds limit) { timeout_ = limit; }

private:
    struct blocked_reader;

    bool poll_exit();
    void close_terminal();
    std::size_t read_available(int wait_ms);
    void drain();
    bool typed_input_pending() const;
    bool find_blocked_reader(blocked_reader& found) const;
    bool is_terminal_wait(pid_t reader) const;
    bool refers_to_terminal(pid_t reader, long fd) const;
    [[noreturn]] void fail(const std::string& what) const;

    std::string command_;  // for messages
    pid_t pid_ = -1;
    int master_ = -1;
    int slave_ = -1;  // kept open to look at the program's pending input
    std::string slave_name_;
    std::string raw_;
    std::size_t taken_ = 0;  // raw_ bytes already handed out by take()
    bool exited_ = false;
    int status_ = 0;
    std::chrono::milliseconds timeout_{hang_limit};
};

// Result of run_script: what the program wrote to stdout and stderr, its wait
// status, and whether it had to be killed after the time limit.
struct script_result {
    std::string out, err;
    int status = 0;
    bool timed_out = false;
};

// Runs argv in `dir` with standard input from a pipe holding `input` (closed
// after it) and stdout and stderr captured apart, with the same clean
// environment as pty_session and no controlling terminal. Kills it after
// `timeout`.
script_result run_script(const std::string& dir, std::string_view input,
                         std::vector<std::string> argv = {PRISONER_RECORD_BIN},
                         std::chrono::seconds timeout = hang_limit);
