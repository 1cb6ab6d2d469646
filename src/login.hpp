// The login gate and the credential settings it checks.
//
// The settings live in `login.conf` beside the records file. A register
// kept by one operator has the two lines
//   login_user=NAME
//   login_password=HASH
// and that operator is a supervisor. A register of several operators has
// a line for each, in the order they were added:
//   operator=NAME ROLE HASH
// ROLE is viewer, clerk or supervisor, and at least one is a supervisor.
// HASH is a yescrypt hash; the password itself is never stored. A login of
// one supervisor is always written in the first form, so a register that
// keeps one operator keeps the file it always had.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* settings_file_name = "login.conf";
inline constexpr const char* passwd_tool_name = "prisoner-record-passwd";

// The login form's fields: a 10-byte user name, at most ten password keys.
inline constexpr std::size_t max_user_name_length = 9;
inline constexpr std::size_t max_password_length = 10;
// The delete menu reads exactly this many keys.
inline constexpr std::size_t delete_password_length = 4;
// Failed logins before the lock-out.
inline constexpr int login_attempt_limit = 4;

// What an operator may do in the menu: a viewer searches and lists, a
// clerk also adds and edits, a supervisor also deletes.
enum class operator_role { viewer, clerk, supervisor };
std::string_view role_name(operator_role role);
std::optional<operator_role> role_named(std::string_view name);

// One operator: the name typed at the login, the hash of the password and
// the role.
struct credentials {
    std::string login_user;
    std::string login_password;  // the hash
    operator_role role = operator_role::supervisor;
};
using operator_list = std::vector<credentials>;

// Reads and checks login.conf in the working directory. On failure,
// `error` holds one sentence naming the file and the command that sets it,
// `problem` what is wrong with the file ("login.conf does not exist, so no
// login is set for this register"), and `absent` whether there is none.
struct settings_result {
    std::optional<credentials> settings;  // the first operator: a one-operator login's only one
    operator_list operators;              // every operator, in the file's order
    std::string error;
    std::string problem;
    bool absent = false;
};
settings_result load_settings(const char* path = settings_file_name);

// Parses the text of a settings file; nothing on malformed text.
std::optional<operator_list> parse_settings(std::string_view text);

// Why a user name or a password cannot be set (empty, too long for the
// login form, or holding a character the form cannot take); nothing when
// it can.
std::optional<std::string> user_name_problem(std::string_view name);
std::optional<std::string> password_problem(std::string_view password);
// Whether text is a complete yescrypt hash that the system library accepts.
bool is_password_hash(const std::string& text);

// A new yescrypt hash of password; nothing when hashing fails.
std::optional<std::string> hash_password(std::string_view password);
// Whether password hashes to `hash`; compared in constant time.
bool password_matches(std::string_view password, const std::string& hash);

// Writes login.conf (mode 0600) through a temporary file and a rename:
// one operator who is a supervisor in the two-line form, several in the
// operators' form. Refuses, before anything is written, a list with no
// operator, no supervisor, a name twice, or a name or hash load would
// refuse. Returns an error message, or nothing on success.
std::optional<std::string> store_operators(const operator_list& operators,
                                           const char* path = settings_file_name);
// The same for a login of one operator.
std::optional<std::string> store_settings(const credentials& c,
                                          const char* path = settings_file_name);

// The operators the running program checks against; set once at start.
void use_operators(operator_list operators);
void use_settings(credentials c);

// The operator the login admitted; nothing before a successful login.
std::optional<credentials> logged_in_operator();

// Whether a typed password is the first operator's (password_matches
// against the settings in use), who is then logged in. An admitted password of four keys also opens the
// deletion gate for the rest of the run, with the hash of the password
// with its ASCII letters made small, with the stored hash's salt and cost,
// kept in memory (never stored) for the gate to compare against: the
// stored hash itself when the password has no capital letter, else a hash
// made beside the check, in a thread of its own.
bool admit_password(std::string_view password);

// Runs the login form until a successful login (returns with the screen
// cleared) or the lock-out (ends the program). Each attempt checks the
// typed password against the typed name's operator.
void login_system();

// The deletion gate: whether the four keys equal the admitted password (the
// logged-in operator's own) ignoring the case of ASCII letters. The keys, folded the same way, are
// hashed once and compared in constant time; with no password admitted, or
// one of another length, they are hashed all the same and never match.
bool delete_password_matches(std::string_view keys);
