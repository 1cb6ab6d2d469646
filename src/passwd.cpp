// prisoner-record-passwd: sets the login of the register in the working
// directory, in login.conf: with no argument, the user name and password
// of its one operator; with a command, one of several operators, each with
// a role (login.hpp).
//
// A password is asked for on a terminal twice, without echo. Otherwise the
// tool reads lines and asks nothing: the user name and then the password
// with no argument, the password alone for add and password. Only a hash
// of a password is written, and each change replaces login.conf whole or
// not at all.
//
// --help and --version print and end without touching login.conf, and so
// does a usage error (status 2).
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console.hpp"
#include "field_input.hpp"
#include "login.hpp"
#include "text.hpp"

namespace {

constexpr int refused_status = 1;
constexpr int input_ended_status = 2;
constexpr int usage_status = 2;

constexpr std::string_view usage_text =
    "Usage: prisoner-record-passwd [--help | --version]\n"
    "       prisoner-record-passwd add NAME --role viewer|clerk|supervisor\n"
    "       prisoner-record-passwd remove NAME\n"
    "       prisoner-record-passwd role NAME viewer|clerk|supervisor\n"
    "       prisoner-record-passwd password NAME\n"
    "       prisoner-record-passwd list\n"
    "\n"
    "Sets the login of the prisoner register in the working directory, writing\n"
    "login.conf there; the records are not touched. Only a hash of a password is\n"
    "stored, and each change replaces login.conf whole or leaves it as it was.\n"
    "\n"
    "With no argument it sets the login (user name and password) of a register\n"
    "kept by one operator, who may do everything. On a terminal it asks for the\n"
    "user name and for the password twice, without echo; otherwise it reads two\n"
    "lines from standard input, the user name and the password.\n"
    "\n"
    "A register may have several operators, each with a name, a password and a\n"
    "role, changed one at a time:\n"
    "\n"
    "  add NAME --role ROLE  add an operator; asks for their password, twice\n"
    "                        without echo on a terminal, otherwise as one line\n"
    "                        of standard input\n"
    "  remove NAME           remove an operator\n"
    "  role NAME ROLE        give an operator another role\n"
    "  password NAME         set an operator's password, asked as add asks it\n"
    "  list                  show each operator's name and role (never a hash)\n"
    "\n"
    "ROLE is viewer (searches and lists records), clerk (also adds and edits\n"
    "them) or supervisor (also deletes them). The last supervisor can be neither\n"
    "removed nor given another role. A NAME is what the login form takes: one to\n"
    "nine characters, no blank. Once a register has several operators, the tool\n"
    "with no argument refuses to replace them all; use password NAME.\n"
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
std::string_view ask_password(bool on_terminal, std::string_view prompt) {
    if (!on_terminal) {
        read_line(first_password);
        std::string_view password = entered_text(first_password);
        if (auto problem = password_problem(password)) refuse(*problem);
        return password;
    }
    print(prompt);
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

// A new password asked for, checked and hashed; the typed keys wiped.
std::string new_password_hash(std::string_view prompt) {
    std::string_view password = ask_password(input_is_terminal(), prompt);
    warn_about_length(password);
    auto hash = hash_password(password);
    wipe_passwords();
    if (!hash) refuse("the password could not be hashed");
    return std::move(*hash);
}

// The new password of the operator `name`, as new_password_hash asks it.
std::string operator_password_hash(const std::string& name) {
    set_end_of_input(input_ended_status, std::string(passwd_tool_name) +
                                             ": input ended before the password was given; the login was "
                                             "not changed.");
    return new_password_hash("Password for " + shown_safely(name) + ": ");
}

// What a command was given: an operator's name, and a role (add's --role,
// the role command's second argument).
struct request {
    std::string name;
    std::optional<operator_role> role;
};

// ---------------------------------------------------------------------------
// The login of one operator (no argument)

void set_the_login(const request&) {
    // Every operator but one would be lost: several are changed one by one.
    settings_result loaded = load_settings();
    if (loaded.operators.size() > 1) {
        refuse(std::string(settings_file_name) + " holds several operators; set one's password with '" +
               passwd_tool_name + " password NAME'");
    }
    set_end_of_input(input_ended_status,
                     std::string(passwd_tool_name) +
                         ": input ended before the user name and the password were given; the "
                         "login was not changed.");

    credentials login;
    login.login_user = ask_user_name(input_is_terminal());
    login.login_password = new_password_hash("Password: ");
    if (auto failed = store_settings(login)) refuse(*failed);

    print_line("The login of " + login.login_user + " is set in " + settings_file_name + ".");
    end_program(0);
}

// ---------------------------------------------------------------------------
// Several operators, one at a time

std::string with_article(operator_role role) { return "a " + std::string(role_name(role)); }

// The operators of login.conf; none when it is absent and `may_be_absent`.
// Anything else that load refuses is refused here: a file that cannot be
// trusted or read is never written over.
operator_list operators_to_change(bool may_be_absent = false) {
    settings_result loaded = load_settings();
    if (loaded.absent && may_be_absent) return {};
    if (!loaded.settings) refuse(loaded.problem);
    return loaded.operators;
}

operator_list::iterator operator_named(operator_list& operators, const std::string& name) {
    auto found = std::find_if(operators.begin(), operators.end(),
                              [&](const credentials& c) { return c.login_user == name; });
    if (found == operators.end()) {
        refuse("there is no operator " + shown_safely(name) + " in " + settings_file_name);
    }
    return found;
}

// Refuses to take the role of supervisor from the last one who has it.
void keep_a_supervisor(const operator_list& operators, const credentials& changed, std::string_view what) {
    const auto supervisors = std::count_if(operators.begin(), operators.end(), [](const credentials& c) {
        return c.role == operator_role::supervisor;
    });
    if (changed.role == operator_role::supervisor && supervisors == 1) {
        refuse(shown_safely(changed.login_user) + " is the last supervisor, who cannot be " + std::string(what) +
               "; make another operator a supervisor first");
    }
}

[[noreturn]] void store_and_say(const operator_list& operators, const std::string& done) {
    if (auto failed = store_operators(operators)) refuse(*failed);
    print_line(done);
    end_program(0);
}

void add_operator(const request& r) {
    if (auto problem = user_name_problem(r.name)) refuse(*problem);
    operator_list operators = operators_to_change(true);
    if (std::any_of(operators.begin(), operators.end(),
                    [&](const credentials& c) { return c.login_user == r.name; })) {
        refuse("there is already an operator " + shown_safely(r.name) + " in " + settings_file_name);
    }
    if (operators.empty() && r.role != operator_role::supervisor) {
        refuse("the register has no operator yet, and its first one must be a supervisor");
    }
    operators.push_back({r.name, operator_password_hash(r.name), *r.role});
    store_and_say(operators, "The operator " + shown_safely(r.name) + " is added to " + settings_file_name + " as " +
                                 with_article(*r.role) + ".");
}

void remove_operator(const request& r) {
    operator_list operators = operators_to_change();
    auto gone = operator_named(operators, r.name);
    keep_a_supervisor(operators, *gone, "removed");
    operators.erase(gone);
    store_and_say(operators, "The operator " + shown_safely(r.name) + " is removed from " + settings_file_name + ".");
}

void change_role(const request& r) {
    operator_list operators = operators_to_change();
    auto changed = operator_named(operators, r.name);
    if (changed->role == *r.role) {
        print_line(shown_safely(r.name) + " is already " + with_article(*r.role) + "; " + settings_file_name +
                   " is left as it is.");
        end_program(0);
    }
    keep_a_supervisor(operators, *changed, "given another role");
    changed->role = *r.role;
    store_and_say(operators, "The operator " + shown_safely(r.name) + " is now " + with_article(*r.role) + " in " +
                                 settings_file_name + ".");
}

void change_password(const request& r) {
    operator_list operators = operators_to_change();
    auto changed = operator_named(operators, r.name);
    changed->login_password = operator_password_hash(r.name);
    store_and_say(operators, "The password of " + shown_safely(r.name) + " is set in " + settings_file_name + ".");
}

void list_operators(const request&) {
    settings_result loaded = load_settings();
    if (!loaded.settings) {
        tell(loaded.problem + ".");
        end_program(refused_status);
    }
    for (const credentials& c : loaded.operators) {
        std::string name = shown_safely(c.login_user);
        name.resize(std::max(name.size(), max_user_name_length), ' ');
        print_line(name + "  " + std::string(role_name(c.role)));
    }
    end_program(0);
}

// The commands, with what each takes: an operator's name, and a role as
// --role (add) or as a second argument (role).
enum class role_given { no, as_option, as_argument };
struct command {
    std::string_view name;
    bool takes_name;
    role_given role;
    void (*run)(const request&);
};
constexpr command commands[] = {
    {"add", true, role_given::as_option, add_operator},
    {"remove", true, role_given::no, remove_operator},
    {"role", true, role_given::as_argument, change_role},
    {"password", true, role_given::no, change_password},
    {"list", false, role_given::no, list_operators},
};

// ---------------------------------------------------------------------------
// Arguments

[[noreturn]] void usage_error(const std::string& what) {
    std::fprintf(stderr, "%s: %s; see '%s --help'.\n", passwd_tool_name, shown_safely(what).c_str(),
                 passwd_tool_name);
    std::exit(usage_status);
}

[[noreturn]] void print_help() {
    std::fwrite(usage_text.data(), 1, usage_text.size(), stdout);
    std::exit(std::fflush(stdout) == 0 ? 0 : refused_status);
}

bool is_help_or_version(std::string_view argument) {
    return argument == "--help" || argument == "--version";
}

operator_role role_argument(std::string_view word) {
    auto role = role_named(word);
    if (!role) usage_error("'" + std::string(word) + "' is no role; a role is viewer, clerk or supervisor");
    return *role;
}

// add's --role ROLE or --role=ROLE, at argv[at], into the request; the
// place of its last word.
int take_role_option(int argc, char** argv, int at, request& r) {
    const std::string_view argument = argv[at];
    if (argument.starts_with("--role=")) {
        r.role = role_argument(argument.substr(std::string_view("--role=").size()));
        return at;
    }
    if (argument != "--role") usage_error("unknown option '" + std::string(argument) + "'");
    if (at + 1 == argc) usage_error("--role needs a role: viewer, clerk or supervisor");
    r.role = role_argument(argv[at + 1]);
    return at + 1;
}

// A command's arguments after its name, into a request; a usage error
// for anything it does not take.
request take_command_arguments(const command& c, int argc, char** argv) {
    request r;
    std::vector<std::string_view> words;
    for (int i = 2; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help") print_help();
        if (c.role == role_given::as_option && argument.starts_with("--role")) {
            i = take_role_option(argc, argv, i, r);
        } else if (argument.starts_with('-') && argument.size() > 1) {
            usage_error("unknown option '" + std::string(argument) + "'");
        } else {
            words.push_back(argument);
        }
    }
    const std::size_t wanted = (c.takes_name ? 1 : 0) + (c.role == role_given::as_argument ? 1 : 0);
    if (words.size() > wanted) usage_error("unexpected argument '" + std::string(words[wanted]) + "'");
    if (c.takes_name && words.empty()) usage_error(std::string(c.name) + " needs the operator's name");
    if (c.takes_name) r.name = words[0];
    if (c.role == role_given::as_argument) {
        if (words.size() < 2) usage_error("role needs the operator's name and a role");
        r.role = role_argument(words[1]);
    }
    if (c.role == role_given::as_option && !r.role) {
        usage_error("add needs the operator's role: --role viewer, clerk or supervisor");
    }
    return r;
}

// What is to be done, with what.
struct chosen {
    void (*run)(const request&);
    request given;
};

// What the arguments ask for: nothing (set the login of one operator), a
// command, or the help or the version, printed here; anything else is a
// usage error. login.conf is not touched on any of these ways out.
chosen take_arguments(int argc, char** argv) {
    if (argc < 2) return {set_the_login, {}};
    const std::string_view first = argv[1];
    for (const command& c : commands) {
        if (first == c.name) return {c.run, take_command_arguments(c, argc, argv)};
    }
    if (argc == 2 && is_help_or_version(first)) {
        if (first == "--help") print_help();
        std::printf("%s %s\n", passwd_tool_name, PRISONER_VERSION);
        std::exit(std::fflush(stdout) == 0 ? 0 : refused_status);
    }
    // The first argument not taken: --help and --version only come alone.
    const std::string_view wrong = is_help_or_version(first) ? argv[2] : first;
    usage_error(std::string(wrong.starts_with('-') && !is_help_or_version(wrong) ? "unknown option"
                                                                                   : "unexpected argument") +
                " '" + std::string(wrong) + "'");
}

}  // namespace

int main(int argc, char** argv) {
    const chosen what = take_arguments(argc, argv);
    console_start();
    at_program_end(wipe_passwords);
    what.run(what.given);
    end_program(0);
}
