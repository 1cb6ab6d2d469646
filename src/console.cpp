#include "console.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <termios.h>
#include <string.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// ---------------------------------------------------------------------------
// Terminal state

bool stdin_is_tty = false;

termios saved_mode{};      // the terminal's mode as found at start
termios key_mode_setting{};  // saved_mode with line mode and echo off
int key_mode_depth = 0;
volatile sig_atomic_t key_mode_applied = 0;

// The signals that end the program are blocked while it works and let in
// only while it waits for input, so a deletion or a write is never cut in
// the middle by them.
sigset_t working_mask;
sigset_t waiting_mask;
volatile sig_atomic_t pending_signal = 0;

void apply_key_mode() {
    tcsetattr(STDIN_FILENO, TCSANOW, &key_mode_setting);
    key_mode_applied = 1;
}

void restore_terminal() {
    if (stdin_is_tty) tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
    key_mode_applied = 0;
}

// Key mode: no line mode, no echo, one byte at a time. Enter arrives as
// carriage return whatever the terminal's carriage-return setting; signal
// keys and output processing stay as they were.
termios make_key_mode(const termios& mode) {
    termios keys = mode;
    keys.c_lflag &= ~(ICANON | ECHO);
    keys.c_iflag &= ~(ICRNL | INLCR | IGNCR);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    return keys;
}

// ---------------------------------------------------------------------------
// Ways out

constexpr int max_cleanups = 4;
void (*cleanups[max_cleanups])() = {};
int cleanup_count = 0;

int end_of_input_status = 0;
std::string end_of_input_message;
void (*end_of_input_handler)() = nullptr;

void run_cleanups() {
    for (int i = cleanup_count - 1; i >= 0; --i) cleanups[i]();
    cleanup_count = 0;
}

extern "C" void record_signal(int sig) { pending_signal = sig; }

// Ctrl-Z: give the terminal back as it was, stop, and on resume take key
// mode again if it was on.
extern "C" void suspend(int) {
    int saved_errno = errno;
    bool keys = key_mode_applied;
    if (keys) tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
    raise(SIGSTOP);
    if (keys) tcsetattr(STDIN_FILENO, TCSANOW, &key_mode_setting);
    errno = saved_errno;
}

// Resumed after a stop we did not see coming (SIGSTOP from outside): the
// shell may have reset the terminal.
extern "C" void resume(int) {
    int saved_errno = errno;
    if (key_mode_applied) tcsetattr(STDIN_FILENO, TCSANOW, &key_mode_setting);
    errno = saved_errno;
}

// A quit signal arrived while waiting: clean up, then end by that signal
// so the caller sees how the program ended.
void take_pending_signal() {
    int sig = pending_signal;
    if (sig == 0) return;
    run_cleanups();
    restore_terminal();
    std::fflush(stdout);
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    std::_Exit(128 + sig);
}

[[noreturn]] void end_of_input() {
    if (end_of_input_handler) end_of_input_handler();
    if (!end_of_input_message.empty()) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", end_of_input_message.c_str());
    }
    end_program(end_of_input_status);
}

// ---------------------------------------------------------------------------
// Raw input

// Waits until standard input has something (or has ended), with output
// flushed first and quit signals let in for the wait.
void wait_for_input() {
    flush_output();
    for (;;) {
        take_pending_signal();
        pollfd p{STDIN_FILENO, POLLIN, 0};
        int ready = ppoll(&p, 1, nullptr, &waiting_mask);
        if (ready > 0) return;
        if (ready < 0 && errno != EINTR) return;  // the read will tell
    }
}

// One read of standard input: the bytes read, or 0 at its end (a read
// error leaves nothing more to read either).
std::size_t read_some(char* buf, std::size_t count) {
    for (;;) {
        wait_for_input();
        ssize_t n = ::read(STDIN_FILENO, buf, count);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR && errno != EAGAIN) return 0;
    }
}

// As read_some, but end of input ends the program.
std::size_t read_input(char* buf, std::size_t count) {
    std::size_t n = read_some(buf, count);
    if (n == 0) end_of_input();
    return n;
}

// ---------------------------------------------------------------------------
// The current line
//
// A terminal in line mode hands over one line per read. Other input is cut
// into lines here the same way: byte by byte up to the newline, so that the
// next byte of standard input is always the one after the current line. As
// on a terminal, a line keeps at most line_capacity - 1 characters and its
// newline; the rest is dropped.

constexpr std::size_t line_capacity = 4096;
char line[line_capacity];
std::size_t line_pos = 0;  // next pending byte
std::size_t line_len = 0;  // bytes of the current line held

void fetch_terminal_line() {
    line_len = read_input(line, line_capacity);
}

void fetch_script_line() {
    std::size_t len = 0;
    char c;
    while (read_some(&c, 1) == 1) {
        if (c == '\n') {
            line[len++] = c;
            break;
        }
        if (len < line_capacity - 1) line[len++] = c;
    }
    if (len == 0) end_of_input();  // a last line without newline still counts
    line_len = len;
}

// Empties the line buffer and wipes what it held: a line may have been a
// password given to the login tool.
void forget_line() {
    explicit_bzero(line, line_len);
    line_pos = 0;
    line_len = 0;
}

// Makes sure a line is pending, reading a new one when the current one is
// used up.
void need_line() {
    if (line_pos < line_len) return;
    forget_line();
    if (stdin_is_tty) {
        fetch_terminal_line();
    } else {
        fetch_script_line();
    }
}

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Skips blanks and newlines across lines; leaves a non-blank pending.
void skip_blanks() {
    for (;;) {
        need_line();
        if (!is_blank(line[line_pos])) return;
        ++line_pos;
    }
}

}  // namespace

bool output_is_terminal() {
    static const bool terminal = isatty(STDOUT_FILENO) == 1;
    return terminal;
}

std::optional<int> terminal_width() {
    winsize size{};
    if (!output_is_terminal() || ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
        return std::nullopt;
    }
    return size.ws_col;
}

void console_start() {
    stdin_is_tty = isatty(STDIN_FILENO) == 1;
    if (stdin_is_tty && tcgetattr(STDIN_FILENO, &saved_mode) == 0) {
        key_mode_setting = make_key_mode(saved_mode);
    } else {
        stdin_is_tty = false;
    }

    struct sigaction quit {};
    quit.sa_handler = record_signal;
    sigemptyset(&quit.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &quit, nullptr);

    struct sigaction stop {};
    stop.sa_handler = suspend;
    stop.sa_flags = SA_RESTART;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTSTP, &stop, nullptr);
    struct sigaction cont {};
    cont.sa_handler = resume;
    cont.sa_flags = SA_RESTART;
    sigemptyset(&cont.sa_mask);
    sigaction(SIGCONT, &cont, nullptr);

    // Output to a closed pipe must not kill the program in the middle of
    // a file operation; the write just fails.
    signal(SIGPIPE, SIG_IGN);

    sigprocmask(SIG_SETMASK, nullptr, &waiting_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&waiting_mask, sig);
    working_mask = waiting_mask;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&working_mask, sig);
    sigprocmask(SIG_SETMASK, &working_mask, nullptr);
}

void end_program(int status) {
    forget_line();
    run_cleanups();
    restore_terminal();
    std::fflush(stdout);
    std::exit(status);
}

void set_end_of_input(int status, std::string_view message) {
    end_of_input_status = status;
    end_of_input_message = message;
}

void set_end_of_input_handler(void (*handler)()) { end_of_input_handler = handler; }

void at_program_end(void (*cleanup)()) {
    if (cleanup_count < max_cleanups) cleanups[cleanup_count++] = cleanup;
}

void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void print_line(std::string_view text) {
    print(text);
    std::fputc('\n', stdout);
}

void flush_output() { std::fflush(stdout); }

void clear_screen() {
    if (!output_is_terminal()) return;
    flush_output();
    static constexpr char clear[] = "\x1b[H\x1b[2J\x1b[3J";
    ssize_t ignored = ::write(STDOUT_FILENO, clear, sizeof clear - 1);
    (void)ignored;
}

std::string_view take_line() {
    need_line();
    std::size_t start = line_pos;
    std::size_t end = start;
    while (end < line_len && line[end] != '\n') ++end;
    line_pos = end < line_len ? end + 1 : end;  // consume the newline too
    return std::string_view(line + start, end - start);
}

std::string_view take_word() {
    skip_blanks();
    std::size_t start = line_pos;
    std::size_t end = start;
    while (end < line_len && !is_blank(line[end])) ++end;
    line_pos = end;
    return std::string_view(line + start, end - start);
}

void drop_rest_of_line() { line_pos = line_len; }

std::optional<int> read_number() {
    skip_blanks();
    std::size_t pos = line_pos;
    bool negative = false;
    if (pos < line_len && (line[pos] == '+' || line[pos] == '-')) {
        negative = line[pos] == '-';
        ++pos;
    }
    if (pos >= line_len || !std::isdigit(static_cast<unsigned char>(line[pos]))) {
        return std::nullopt;
    }
    long long value = 0;
    bool fits = true;
    for (; pos < line_len && std::isdigit(static_cast<unsigned char>(line[pos])); ++pos) {
        if (fits) {
            value = value * 10 + (line[pos] - '0');
            if (value > static_cast<long long>(INT_MAX) + 1) fits = false;
        }
    }
    line_pos = pos;
    if (negative) value = -value;
    if (!fits || value > INT_MAX || value < INT_MIN) return std::nullopt;
    return static_cast<int>(value);
}

char read_char() {
    need_line();
    return line[line_pos++];
}

int read_key() {
    key_mode keys;
    char c;
    read_input(&c, 1);
    if (stdin_is_tty && c == 4) end_of_input();  // Ctrl-D
    if (c == '\n' || c == '\r') return 13;
    return static_cast<unsigned char>(c);
}

void key_pause() { (void)read_key(); }

void discard_pending_input() {
    forget_line();
    if (stdin_is_tty) tcflush(STDIN_FILENO, TCIFLUSH);
}

key_mode::key_mode() {
    if (stdin_is_tty && key_mode_depth++ == 0) apply_key_mode();
}

key_mode::~key_mode() {
    if (stdin_is_tty && --key_mode_depth == 0) restore_terminal();
}

bool input_is_terminal() { return stdin_is_tty; }
