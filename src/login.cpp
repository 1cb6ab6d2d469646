#include "login.hpp"

#include <crypt.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "console.hpp"
#include "field_input.hpp"
#include "side_by_side.hpp"
#include "storage.hpp"

namespace {

// ---------------------------------------------------------------------------
// Hashing

constexpr std::string_view hash_prefix = "$y$";
// A yescrypt hash ends in 43 characters: 256 bits in crypt's base 64.
constexpr std::size_t hash_digest_length = 43;

// crypt's work area is 32 KiB: kept off the stack, and wiped when done
// since it holds the passphrase and the hashing state.
struct wipe_and_free {
    void operator()(crypt_data* data) const {
        explicit_bzero(data, sizeof *data);
        delete data;
    }
};
using crypt_area = std::unique_ptr<crypt_data, wipe_and_free>;

// The hash of password with the given setting (a new salt, or a stored
// hash to check against); nothing when the library refuses the setting.
std::optional<std::string> hash_with(std::string_view password, const char* setting) {
    crypt_area area(new crypt_data{});
    if (password.size() >= sizeof area->input) return std::nullopt;
    std::memcpy(area->input, password.data(), password.size());
    const char* hashed = crypt_rn(area->input, setting, area.get(), sizeof *area);
    if (hashed == nullptr || hashed[0] == '*') return std::nullopt;
    return std::string(hashed);
}

// The highest cost a stored hash may ask for: 64 MiB of memory per hash,
// four times the default. The cost is written in the hash itself, so a
// hand-made login.conf could otherwise make every start and every login
// attempt take gigabytes and seconds.
constexpr unsigned long max_hash_cost = 7;

// A yescrypt hash's parameters: what stands between "$y$" and the next '$'.
std::string_view hash_parameters(std::string_view hash) {
    hash.remove_prefix(std::min(hash.size(), hash_prefix.size()));
    return hash.substr(0, hash.find('$'));
}

// Whether the hash's parameters are those the library itself makes for
// one of the allowed costs.
bool cost_is_bounded(std::string_view hash) {
    std::string_view parameters = hash_parameters(hash);
    for (unsigned long cost = 1; cost <= max_hash_cost; ++cost) {
        char setting[CRYPT_GENSALT_OUTPUT_SIZE];
        if (crypt_gensalt_rn(hash_prefix.data(), cost, nullptr, 0, setting, sizeof setting) &&
            hash_parameters(setting) == parameters) {
            return true;
        }
    }
    return false;
}

// Whether two texts are equal, taking the same time wherever they differ:
// every byte up to the longer length is looked at.
bool same_text(std::string_view a, std::string_view b) {
    std::size_t length = std::max(a.size(), b.size());
    unsigned difference = a.size() != b.size() ? 1 : 0;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= x ^ y;
    }
    return difference == 0;
}

// Only yescrypt counts, the library would also take weaker old schemes,
// and only at a cost within the bound.
bool is_usable_hash(std::string_view hash) {
    return hash.starts_with(hash_prefix) && cost_is_bounded(hash);
}

bool in_hash_alphabet(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '/' || c == '$';
}

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// ---------------------------------------------------------------------------
// The settings file's text

constexpr std::string_view user_key = "login_user";
constexpr std::string_view password_key = "login_password";
constexpr std::string_view operator_key = "operator";

constexpr std::string_view role_names[] = {"viewer", "clerk", "supervisor"};

// A settings file is a few short lines, one per operator; anything much
// larger is not one.
constexpr std::size_t max_settings_size = 65536;

// The words of an operator line's value: NAME ROLE HASH, one blank apart.
std::optional<std::string> operator_problem(std::string_view value, credentials& found) {
    const std::size_t first = value.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : value.find(' ', first + 1);
    if (second == std::string_view::npos) return "is not NAME ROLE HASH";
    const std::string_view name = value.substr(0, first);
    const auto role = role_named(value.substr(first + 1, second - first - 1));
    found.login_user = name;
    found.login_password = value.substr(second + 1);
    if (user_name_problem(name)) return "does not name a valid user name";
    if (!role) return "names no role viewer, clerk or supervisor";
    found.role = *role;
    if (!is_password_hash(found.login_password)) return "holds no password hash";
    return std::nullopt;
}

bool names_twice(const operator_list& operators, std::string_view name) {
    return std::count_if(operators.begin(), operators.end(),
                         [&](const credentials& c) { return c.login_user == name; }) > 1;
}

bool has_supervisor(const operator_list& operators) {
    return std::any_of(operators.begin(), operators.end(),
                       [](const credentials& c) { return c.role == operator_role::supervisor; });
}

// What is wrong with a settings text, for the operator; nothing when the
// text holds usable credentials (stored into `found`): the two lines of
// one operator, or a line for each of several.
std::optional<std::string> settings_problem(std::string_view text, operator_list& found) {
    bool have_user = false;
    bool have_password = false;
    credentials alone;
    operator_list several;
    int line_number = 0;
    while (!text.empty()) {
        std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        ++line_number;
        if (line.empty() || line.front() == '#') continue;

        std::size_t equals = line.find('=');
        std::string_view key = line.substr(0, std::min(equals, line.size()));
        const std::string where = "line " + std::to_string(line_number);
        if (equals == std::string_view::npos ||
            (key != user_key && key != password_key && key != operator_key)) {
            return where + " is not a login_user, login_password or operator setting";
        }
        std::string_view value = line.substr(equals + 1);
        if (key == operator_key) {
            if (auto problem = operator_problem(value, several.emplace_back())) {
                return "its operator setting on " + where + " " + *problem;
            }
            if (names_twice(several, several.back().login_user)) {
                return "its operator setting on " + where + " names an operator named before";
            }
            continue;
        }
        bool& seen = key == user_key ? have_user : have_password;
        if (seen) return "it holds " + std::string(key) + " twice";
        seen = true;
        if (key == user_key) {
            if (user_name_problem(value)) return "its login_user is not a valid user name";
            alone.login_user = value;
        } else {
            alone.login_password = value;
            if (!is_password_hash(alone.login_password)) {
                return "its login_password is not a password hash";
            }
        }
    }
    if (!several.empty()) {
        if (have_user || have_password) return "it holds operator settings beside login_user or login_password";
        if (!has_supervisor(several)) return "its operators include no supervisor";
        found = std::move(several);
        return std::nullopt;
    }
    if (!have_user) return "it has no login_user line";
    if (!have_password) return "it has no login_password line";
    found = {std::move(alone)};
    return std::nullopt;
}

bool is_one_supervisor(const operator_list& operators) {
    return operators.size() == 1 && operators.front().role == operator_role::supervisor;
}

std::string settings_text(const operator_list& operators) {
    if (is_one_supervisor(operators)) {
        const credentials& c = operators.front();
        return std::string(user_key) + "=" + c.login_user + "\n" + std::string(password_key) + "=" +
               c.login_password + "\n";
    }
    std::string text;
    for (const credentials& c : operators) {
        text += std::string(operator_key) + "=" + c.login_user + " " + std::string(role_name(c.role)) + " " +
                c.login_password + "\n";
    }
    return text;
}

// ---------------------------------------------------------------------------
// Loading

// One sentence: what is wrong with the file, and how to set it right.
std::string refusal(const char* path, const std::string& what) {
    return std::string("prisoner-record: ") + path + " " + what + "; set the login with " +
           passwd_tool_name + " in this directory.";
}

std::optional<std::string> trust_problem(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        return "belongs to another user, so it cannot be trusted";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("can be changed by users other than its owner (mode ") + mode +
               "), so it cannot be trusted";
    }
    return std::nullopt;
}

// Reads a whole small file; nothing (errno set) on a read error, and at
// most max_settings_size + 1 bytes so that a larger file shows as such.
std::optional<std::string> read_small_file(int fd) {
    std::string text(max_settings_size + 1, '\0');
    std::size_t length = 0;
    while (length < text.size()) {
        ssize_t n = sys.read(fd, text.data() + length, text.size() - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        length += static_cast<std::size_t>(n);
    }
    text.resize(length);
    return text;
}

settings_result refused(const char* path, const std::string& what) {
    settings_result r;
    r.error = refusal(path, what);
    r.problem = path + (" " + what);
    return r;
}

// ---------------------------------------------------------------------------
// The deletion gate

// The admitted password's hash for the gate (admit_password); empty while
// the gate cannot open.
std::string gate_hash;

char small_letter(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The hash of four keys with their ASCII letters made small, with the
// setting (salt and cost) of `hash`; nothing when that is no usable hash.
std::optional<std::string> folded_hash(std::string_view keys, const std::string& hash) {
    if (keys.size() != delete_password_length || !is_usable_hash(hash)) return std::nullopt;
    char folded[delete_password_length];
    std::transform(keys.begin(), keys.end(), folded, small_letter);
    auto hashed = hash_with(std::string_view(folded, sizeof folded), hash.c_str());
    explicit_bzero(folded, sizeof folded);
    return hashed;
}

// ---------------------------------------------------------------------------
// The running program's settings and the login form

operator_list operators_in_use;
// The operator a whole login admitted; nothing before.
std::optional<credentials> admitted_operator;

// The operator whose hash a password is checked against: the first before
// any is named.
const credentials& first_operator() {
    static const credentials none;
    return operators_in_use.empty() ? none : operators_in_use.front();
}

// Whether `password` is the operator's: then `who` is logged in and the
// deletion gate gets its hash, else neither.
bool admit(const credentials& who, std::string_view password) {
    const std::string& hash = who.login_password;
    // Typed without a capital letter, the password is its own folded form,
    // and the stored hash is the gate's. Only four keys with a capital need
    // a second hash for the gate, made beside the check at every such
    // attempt, so that a wrong password takes as long as the right one.
    const bool four_keys = password.size() == delete_password_length;
    const bool folds = std::any_of(password.begin(), password.end(),
                                   [](char c) { return small_letter(c) != c; });
    bool admitted = false;
    std::optional<std::string> for_gate;
    side_by_side(four_keys && folds ? 2 : 1, [&](std::size_t part) {
        if (part == 0) admitted = password_matches(password, hash);
        if (part == 1) for_gate = folded_hash(password, hash);
    });
    if (four_keys && !folds) for_gate = hash;
    gate_hash = admitted && for_gate ? std::move(*for_gate) : std::string();
    if (admitted) {
        admitted_operator = who;
    } else {
        admitted_operator.reset();
    }
    return admitted;
}

// The operator of the typed name, looked for among all of them alike, so
// that the time taken does not tell which one it is; the first operator,
// not found, when none has the name (its hash is checked all the same).
std::pair<const credentials*, bool> operator_named(std::string_view typed) {
    const credentials* found = &first_operator();
    bool known = false;
    for (const credentials& c : operators_in_use) {
        const bool same = same_text(typed, c.login_user);
        if (same && !known) found = &c;
        known |= same;
    }
    return {found, known};
}

// The user name as one word into the form's 10-byte field. A longer word
// fails the attempt: cut to fit it could match a wrong name.
bool read_user_name(std::string& typed) {
    char username[max_user_name_length + 1];
    bool whole = read_word(username);
    typed.assign(username, strnlen(username, sizeof username));
    return whole;
}

// Password keys, each answered by "*", until Enter (not stored) or until
// the field is full. Key mode is held throughout, so keys typed between
// two reads are never echoed. Returns the number of keys stored.
std::size_t read_password(char (&pssword)[max_password_length]) {
    key_mode keys;
    std::size_t count = 0;
    while (count < max_password_length) {
        int key = read_key();
        if (key == 13) break;
        pssword[count++] = static_cast<char>(key);
        print("*");
    }
    return count;
}

// One pass of the login form. Both entries are checked on every attempt,
// so a wrong name and a wrong password take the same time.
bool login_attempt() {
    print("\n  **************************  LOGIN FORM  **************************  ");
    print(" \n                       ENTER USERNAME:-");
    std::string username;
    bool name_fits = read_user_name(username);
    print(" \n                       ENTER PASSWORD:-");
    char pssword[max_password_length];
    std::size_t length = read_password(pssword);

    const auto [who, name_ok] = operator_named(username);
    bool password_ok = admit(*who, std::string_view(pssword, length));
    explicit_bzero(pssword, sizeof pssword);
    const bool admitted = name_fits && name_ok && password_ok;
    if (!admitted) {
        // The gate opens only after a whole login.
        gate_hash.clear();
        admitted_operator.reset();
    }
    return admitted;
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<std::string> user_name_problem(std::string_view name) {
    if (name.empty()) return "the user name is empty";
    if (name.size() > max_user_name_length) {
        return "the user name is longer than " + std::to_string(max_user_name_length) + " characters";
    }
    if (std::any_of(name.begin(), name.end(), is_blank)) return "the user name holds a blank";
    if (name.find('\0') != std::string_view::npos) return "the user name holds a NUL byte";
    return std::nullopt;
}

std::optional<std::string> password_problem(std::string_view password) {
    if (password.empty()) return "the password is empty";
    if (password.size() > max_password_length) {
        return "the password is longer than " + std::to_string(max_password_length) + " characters";
    }
    if (password.find_first_of("\n\r") != std::string_view::npos) {
        return "the password holds a newline or carriage return";
    }
    if (password.find('\0') != std::string_view::npos) return "the password holds a NUL byte";
    return std::nullopt;
}

bool is_password_hash(const std::string& text) {
    if (!text.starts_with(hash_prefix)) return false;
    if (!cost_is_bounded(text)) return false;
    if (!std::all_of(text.begin(), text.end(), in_hash_alphabet)) return false;
    std::size_t last = text.rfind('$');
    if (text.size() - last - 1 != hash_digest_length) return false;
    // The library must read the parameters and salt back as they are.
    auto again = hash_with("", text.c_str());
    return again && again->size() == text.size() && again->compare(0, last, text, 0, last) == 0;
}

std::optional<operator_list> parse_settings(std::string_view text) {
    operator_list found;
    if (settings_problem(text, found)) return std::nullopt;
    return found;
}

std::string_view role_name(operator_role role) { return role_names[static_cast<int>(role)]; }

std::optional<operator_role> role_named(std::string_view name) {
    for (std::size_t i = 0; i < std::size(role_names); ++i) {
        if (role_names[i] == name) return static_cast<operator_role>(i);
    }
    return std::nullopt;
}

std::optional<std::string> hash_password(std::string_view password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // Default cost; the salt comes from the system's random source.
    if (crypt_gensalt_rn(hash_prefix.data(), 0, nullptr, 0, setting, sizeof setting) == nullptr) {
        return std::nullopt;
    }
    return hash_with(password, setting);
}

bool password_matches(std::string_view password, const std::string& hash) {
    if (!is_usable_hash(hash)) return false;
    // A NUL would end the passphrase early; a set password never holds one.
    bool clean = password.find('\0') == std::string_view::npos;
    auto hashed = hash_with(password, hash.c_str());
    return hashed && same_text(*hashed, hash) && clean;
}

settings_result load_settings(const char* path) {
    int fd = sys.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        int error = errno;
        if (error == ENOENT) {
            settings_result none = refused(path, "does not exist, so no login is set for this register");
            none.absent = true;
            return none;
        }
        if (error == ELOOP) return refused(path, "is a symbolic link, so it cannot be trusted");
        return refused(path, std::string("cannot be read (") + std::strerror(error) + ")");
    }
    unique_file file(fd, path);
    struct stat st {};
    if (fstat(file.fd(), &st) != 0) {
        return refused(path, std::string("cannot be read (") + std::strerror(errno) + ")");
    }
    if (auto problem = trust_problem(st)) return refused(path, *problem);

    auto text = read_small_file(file.fd());
    if (!text) return refused(path, std::string("cannot be read (") + std::strerror(errno) + ")");
    if (text->size() > max_settings_size) return refused(path, "is too large to be a login setting");
    settings_result loaded;
    if (auto problem = settings_problem(*text, loaded.operators)) {
        return refused(path, "is not a valid login setting: " + *problem);
    }
    loaded.settings = loaded.operators.front();
    return loaded;
}

// Why a list of operators may not be stored; nothing when it may.
std::optional<std::string> operators_problem(const operator_list& operators) {
    if (operators.empty()) return std::string("there is no operator");
    for (const credentials& c : operators) {
        if (auto problem = user_name_problem(c.login_user)) return *problem;
        if (!is_password_hash(c.login_password)) return std::string("the password is not a hash");
        if (names_twice(operators, c.login_user)) return "two operators are named " + c.login_user;
    }
    if (!has_supervisor(operators)) return std::string("no operator is a supervisor");
    return std::nullopt;
}

std::optional<std::string> store_operators(const operator_list& operators, const char* path) {
    if (auto problem = operators_problem(operators)) return *problem;

    io_error error;
    auto file = durable_replacement::create(path, durable_replacement::temp_name_for(path), 0600,
                                            error);
    if (!file) return "cannot write " + std::string(path) + ": " + error.message();
    auto failed = file->write(settings_text(operators));
    if (!failed) failed = file->commit();
    // Once in place, the new file stands; the directory's fsync only hastens it.
    if (failed && !file->in_place()) {
        return "cannot write " + std::string(path) + ": " + failed->message();
    }
    return std::nullopt;
}

std::optional<std::string> store_settings(const credentials& c, const char* path) {
    return store_operators({c}, path);
}

void use_operators(operator_list operators) {
    operators_in_use = std::move(operators);
    gate_hash.clear();
    admitted_operator.reset();
}

void use_settings(credentials c) { use_operators({std::move(c)}); }

std::optional<credentials> logged_in_operator() { return admitted_operator; }

bool admit_password(std::string_view password) { return admit(first_operator(), password); }

void login_system() {
    for (int failures = 0; failures < login_attempt_limit;) {
        if (login_attempt()) {
            print("  \n\n\n       WELCOME TO KELLMOOR !! YOUR LOGIN IS SUCCESSFUL");
            print("\n\n\n\t\t\t\tPress any key to continue...");
            key_pause();
            clear_screen();
            return;
        }
        print("\n        SORRY !!!!  LOGIN IS UNSUCESSFUL");
        ++failures;
        key_pause();
    }
    print("\nSorry you have Entered the Wrong Username and Password for Four Times!!!");
    key_pause();
    clear_screen();
    end_program(0);
}

bool delete_password_matches(std::string_view keys) {
    if (keys.size() != delete_password_length) return false;
    // A NUL would end the keys early; an admitted password never holds one.
    const bool clean = keys.find('\0') == std::string_view::npos;
    // Without a gate hash the keys are hashed with the login's setting, so
    // that a refusal takes as long.
    const bool open = !gate_hash.empty();
    auto hashed = folded_hash(keys, open ? gate_hash : first_operator().login_password);
    return hashed && same_text(*hashed, gate_hash) && open && clean;
}
