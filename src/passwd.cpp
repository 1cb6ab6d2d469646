// prisoner-record-passwd: sets the login (user name and password) of the
// register in the working directory, in login.conf.
//
// On a terminal it asks for the user name and for the password twice,
// without echo. Otherwise it reads exactly two lines, the user name and
// then the password, and asks nothing. Only a hash of the password is
// written.
//
// --help and --version print and end without touching login.conf; any
// other argument is a usage error.
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "console.hpp"
#include "field_input.hpp"
#include "login.hpp"

namespace {

constexpr int refused_status = 1;
constexpr int input_ended_status = 2;
constexpr int usage_status = 2;

constexpr std::string_view usage_text =
    "Usage: prisoner-record-passwd [--help | --version]\n"
    "\n"
    "Sets the login (user name and password) of the prisoner register in the\n"
    "working directory, writing login.conf there; the records are not touched.\n"
    "On a terminal it asks for the user name and for the password twice, without\n"
    "echo; otherwise it reads two lines from standard input, the user name and\n"
    "the password. Only a hash of the password is stored.\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n";

// Room for far more than the longest name or password the login takes, so
// that a too long entry is seen as such and not cut to fit.
constexpr std::size_t entry_capacity = 256;

// The typed passwords; wiped on every way out, however the program ends.
char first_password[entry_capacity];
char second_password[entry_capacity];

void wipe_passwords() {
    explicit_bzero(first_password, sizeof first_password);
    explicit_bzero(second_password, sizeof second_password);
}

void tell(std::string_view message) {
    flush_output();
    std::fprintf(stderr, "%s: %.*s\n", passwd_tool_name, static_cast<int>(message.size()),
                 message.data());
}

[[noreturn]] void refuse(std::string_view why) {
    tell(std::string(why) + "; the login was not changed.");
    end_program(refused_status);
}

// A line as read_line left it: the field is zeroed first, so the text runs
// up to its last non-NUL byte (a NUL inside it is kept, and refused later).
std::string_view entered_text(std::span<const char> field) {
    auto last = std::find_if(field.rbegin(), field.rend(), [](char c) { return c != '\0'; });
    return std::string_view(field.data(), static_cast<std::size_t>(field.rend() - last));
}

// A password typed on the terminal without echo. Backspace erases the last
// key here, as in any setup prompt. Returns the number of keys entered,
// which may exceed what the field holds (too long, and refused).
std::size_t read_hidden(std::span<char> field) {
    key_mode keys;
    std::size_t length = 0;
    for (;;) {
        int key = read_key();
        if (key == 13) break;
        if (key == 127 || key == 8) {
            if (length > 0) --length;
        } else {
            if (length < field.size()) field[length] = static_cast<char>(key);
            ++length;
        }
    }
    print_line("");
    return length;
}

std::string ask_user_name(bool on_terminal) {
    if (on_terminal) print("User name for this register: ");
    char name[entry_capacity];
    read_line(name);
    std::string entered(entered_text(name));
    if (auto problem = user_name_problem(entered)) refuse(*problem);
    return entered;
}

// The password: twice without echo on a terminal, one line otherwise.
std::string_view ask_password(bool on_terminal) {
    if (!on_terminal) {
        read_line(first_password);
        std::string_view password = entered_text(first_password);
        if (auto problem = password_problem(password)) refuse(*problem);
        return password;
    }
    print("Password: ");
    std::size_t length = read_hidden(first_password);
    // More keys than the field holds still leave it too long to accept.
    std::string_view password(first_password, std::min(length, sizeof first_password));
    if (auto problem = password_problem(password)) refuse(*problem);
    print("Password again: ");
    std::size_t again = read_hidden(second_password);
    if (again != length || std::string_view(second_password, length) != password) {
        refuse("the two passwords differ");
    }
    return password;
}

void warn_about_length(std::string_view password) {
    if (password.size() == delete_password_length) return;
    static_assert(delete_password_length == 4, "the warning speaks of four keys");
    tell("warning: the password has " + std::to_string(password.size()) +
         " characters, but the delete menu reads exactly four keys, so only a "
         "four-character password opens it.");
}

bool is_help_or_version(std::string_view argument) {
    return argument == "--help" || argument == "--version";
}

// What the arguments ask for: nothing (set the login), or the help or the
// version, printed here; anything else is a usage error. login.conf is not
// touched on any of these ways out.
void take_arguments(int argc, char** argv) {
    if (argc < 2) return;
    const std::string_view first = argv[1];
    if (argc == 2 && is_help_or_version(first)) {
        if (first == "--help") {
            std::fwrite(usage_text.data(), 1, usage_text.size(), stdout);
        } else {
            std::printf("%s %s\n", passwd_tool_name, PRISONER_VERSION);
        }
        std::exit(std::fflush(stdout) == 0 ? 0 : refused_status);
    }
    // The first argument not taken: --help and --version only come alone.
    const std::string_view wrong = is_help_or_version(first) ? argv[2] : first;
    std::fprintf(stderr, "%s: %s '%.*s'; see '%s --help'.\n", passwd_tool_name,
                 wrong.starts_with('-') && !is_help_or_version(wrong) ? "unknown option"
                                                                      : "unexpected argument",
                 static_cast<int>(wrong.size()), wrong.data(), passwd_tool_name);
    std::exit(usage_status);
}

}  // namespace

int main(int argc, char** argv) {
    take_arguments(argc, argv);
    console_start();
    at_program_end(wipe_passwords);
    set_end_of_input(input_ended_status,
                     std::string(passwd_tool_name) +
                         ": input ended before the user name and the password were given; the "
                         "login was not changed.");

    bool on_terminal = input_is_terminal();
    credentials login;
    login.login_user = ask_user_name(on_terminal);
    std::string_view password = ask_password(on_terminal);
    warn_about_length(password);

    auto hash = hash_password(password);
    wipe_passwords();
    if (!hash) refuse("the password could not be hashed");
    login.login_password = std::move(*hash);
    if (auto failed = store_settings(login)) refuse(*failed);

    print_line("The login of " + login.login_user + " is set in " + settings_file_name + ".");
    end_program(0);
}
