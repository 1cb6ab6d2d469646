// The login gate and the credential settings it checks.
//
// The settings live in `login.conf` beside the records file:
//   login_user=NAME
//   login_password=HASH
// HASH is a yescrypt hash; the password itself is never stored.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* settings_file_name = "login.conf";
inline constexpr const char* passwd_tool_name = "prisoner-record-passwd";

// The login form's fields: a 10-byte user name, at most ten password keys.
inline constexpr std::size_t max_user_name_length = 9;
inline constexpr std::size_t max_password_length = 10;
// The delete menu reads exactly this many keys.
inline constexpr std::size_t delete_password_length = 4;
// Failed logins before the lock-out.
inline constexpr int login_attempt_limit = 4;

struct credentials {
    std::string login_user;
    std::string login_password;  // the hash
};

// Reads and checks login.conf in the working directory. On failure, `error`
// holds one sentence naming the file and the command that sets it.
struct settings_result {
    std::optional<credentials> settings;
    std::string error;
};
settings_result load_settings(const char* path = settings_file_name);

// Parses the text of a settings file; nothing on malformed text.
std::optional<credentials> parse_settings(std::string_view text);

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

// Writes login.conf (mode 0600) through a temporary file and a rename.
// Returns an error message, or nothing on success.
std::optional<std::string> store_settings(const credentials& c,
                                          const char* path = settings_file_name);

// The settings the running program checks against; set once at start.
void use_settings(credentials c);

// Whether a typed password is the login's (password_matches against the
// settings in use). An admitted password of four keys also opens the
// deletion gate for the rest of the run, with the hash of the password
// with its ASCII letters made small, with the stored hash's salt and cost,
// kept in memory (never stored) for the gate to compare against: the
// stored hash itself when the password has no capital letter, else a hash
// made beside the check, in a thread of its own.
bool admit_password(std::string_view password);

// Runs the login form until a successful login (returns with the screen
// cleared) or the lock-out (ends the program).
void login_system();

// The deletion gate: whether the four keys equal the admitted password
// ignoring the case of ASCII letters. The keys, folded the same way, are
// hashed once and compared in constant time; with no password admitted, or
// one of another length, they are hashed all the same and never match.
bool delete_password_matches(std::string_view keys);
