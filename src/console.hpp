// The console: every screen prints and reads through these helpers, and this
// is the only code that knows about terminals.
//
// Standard input is read through one buffer that holds at most the current
// line, as a terminal in line mode hands it over. Whether standard input is
// a terminal or a pipe or file (a script), the dialogue is the same: a key
// is the next byte after the current line, and discarding pending input
// drops the rest of the current line. End of input at any read ends the
// program with status 0, the terminal restored. Storing a typed line or
// word into a record's fixed field is field_input.hpp's part.
//
// Ctrl-C, SIGTERM and SIGHUP are taken at the next read: the terminal's
// mode is put back, the clean-ups registered with at_program_end run,
// then the program ends by that signal. Ctrl-Z suspends with the terminal
// restored and sets key mode again on resume.
#pragma once

#include <optional>
#include <string_view>

// Saves the terminal's state and installs the signal handling. Call once,
// first thing in main.
void console_start();

// Ends the program: terminal restored, clean-ups run, output flushed.
[[noreturn]] void end_program(int status);

// What end of input does: by default the program ends with status 0. A tool
// for which a missing answer is an error sets another status, and a message
// for standard error.
void set_end_of_input(int status, std::string_view message);

// For code that drives the readers in-process and must see end of input
// without the process ending (the fuzz target): when set, end of input
// calls `handler` first, which is expected to leave by throwing. Should it
// return, the program ends as above. nullptr puts back the default.
void set_end_of_input_handler(void (*handler)());

// Runs before the program ends on any way out (end of input, a signal,
// end_program); at most a few, registered once at start.
void at_program_end(void (*cleanup)());

void print(std::string_view text);
// Prints text followed by a newline.
void print_line(std::string_view text);
// Sends pending output to the screen now.
void flush_output();

bool output_is_terminal();
// The terminal's width in columns, when standard output is a terminal.
std::optional<int> terminal_width();

// Home, clear and clear the scrollback, in one write; nothing when standard
// output is not a terminal.
void clear_screen();

// The rest of the current line, a new one read when none is pending,
// without its newline, which is taken too. Valid until the next read.
std::string_view take_line();

// Skips blanks and newlines, then takes the text up to the next blank or
// newline, which stays pending. Valid until the next read.
std::string_view take_word();

// Drops the rest of the current line (keys typed ahead stay).
void drop_rest_of_line();

// Skips blanks and newlines, then reads a decimal integer with optional
// sign; what follows stays pending. Anything else, or a number that does
// not fit in an int, gives nothing.
std::optional<int> read_number();

// The very next pending character, a newline included.
char read_char();

// One key, without echo and without Enter. Enter gives 13. Takes nothing
// from the current line already read.
int read_key();

// A read_key whose key is ignored.
void key_pause();

// Drops the rest of the current line and any typed-ahead keys.
void discard_pending_input();

// An answer is yes only when it is Y or y.
constexpr bool is_yes(int answer) { return answer == 'Y' || answer == 'y'; }

// Holds the terminal in key mode (no echo, no line mode) across several
// read_key calls, so that keys typed between two reads (password keys) are
// never echoed.
class key_mode {
public:
    key_mode();
    ~key_mode();
    key_mode(const key_mode&) = delete;
    key_mode& operator=(const key_mode&) = delete;
};

bool input_is_terminal();
