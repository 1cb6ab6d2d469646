// Fuzz target for the login settings: the text of login.conf as the parser
// and the loader see it.
//
// An input is the whole file. The parser and the loader must take exactly
// what the format's rules, written out below apart from the parser, take;
// a refusal is one sentence that names the file and the command that sets
// it; and operators that are accepted can be stored and loaded back as
// they are.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "login.hpp"
#include "record.hpp"
#include "storage.hpp"

namespace {

void expect(bool holds) {
    if (!holds) std::abort();
}

std::string scratch;      // a directory of our own for the files below
std::string fed_path;     // the input as a settings file
std::string stored_path;  // what store_operators writes

void remove_scratch() {
    std::remove(fed_path.c_str());
    std::remove(stored_path.c_str());
    rmdir(scratch.c_str());
}

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    expect(f != nullptr);
    expect(std::fwrite(data, 1, size, f) == size);
    expect(std::fclose(f) == 0);
}

bool same(const credentials& a, const credentials& b) {
    return a.login_user == b.login_user && a.login_password == b.login_password && a.role == b.role;
}

bool same(const operator_list& a, const operator_list& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
    }
    return true;
}

// The format, rule by rule: lines end at "\n" (the last may lack it); an
// empty line or one starting with "#" says nothing; every other line is
// either login_user=NAME or login_password=HASH, each exactly once (one
// operator, a supervisor), or operator=NAME ROLE HASH, one blank apart,
// for each of several operators, no NAME twice, at least one ROLE
// supervisor; the two forms never mix. NAME is one to nine bytes, none of
// them a blank or NUL. ROLE is viewer, clerk or supervisor. HASH is a
// yescrypt hash of this library: "$y$", then letters, digits, ".", "/" and
// "$" only, 43 characters after the last "$", and a setting the library
// takes. The loader reads no file larger than 65536 bytes.
constexpr std::string_view user_key = "login_user=";
constexpr std::string_view password_key = "login_password=";
constexpr std::string_view operator_key = "operator=";
constexpr std::size_t largest_file = 65536;

bool is_user_name(std::string_view name) {
    if (name.empty() || name.size() > 9) return false;
    for (char c : name) {
        if (c == '\0' || c == ' ' || (c >= '\t' && c <= '\r')) return false;
    }
    return true;
}

bool is_hash(const std::string& hash) {
    if (!hash.starts_with("$y$")) return false;
    for (char c : hash) {
        bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter_or_digit && c != '.' && c != '/' && c != '$') return false;
    }
    if (hash.size() - hash.rfind('$') - 1 != 43) return false;
    return is_password_hash(hash);
}

std::optional<operator_role> role_of(std::string_view word) {
    if (word == "viewer") return operator_role::viewer;
    if (word == "clerk") return operator_role::clerk;
    if (word == "supervisor") return operator_role::supervisor;
    return std::nullopt;
}

// An operator line's value: NAME ROLE HASH.
std::optional<credentials> operator_by_the_rules(std::string_view value) {
    const std::size_t first = value.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = value.find(' ', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::string name(value.substr(0, first));
    const auto role = role_of(value.substr(first + 1, second - first - 1));
    const std::string hash(value.substr(second + 1));
    if (!is_user_name(name) || !role || !is_hash(hash)) return std::nullopt;
    return credentials{name, hash, *role};
}

std::optional<operator_list> by_the_rules(std::string_view text) {
    std::optional<std::string> user, password;
    operator_list several;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.starts_with(operator_key)) {
            auto one = operator_by_the_rules(line.substr(operator_key.size()));
            if (!one) return std::nullopt;
            for (const credentials& c : several) {
                if (c.login_user == one->login_user) return std::nullopt;
            }
            several.push_back(*one);
            continue;
        }
        std::optional<std::string>* value = nullptr;
        std::string_view key;
        if (line.starts_with(user_key)) {
            value = &user;
            key = user_key;
        } else if (line.starts_with(password_key)) {
            value = &password;
            key = password_key;
        } else {
            return std::nullopt;
        }
        if (value->has_value()) return std::nullopt;
        *value = std::string(line.substr(key.size()));
    }
    if (!several.empty()) {
        if (user || password) return std::nullopt;
        for (const credentials& c : several) {
            if (c.role == operator_role::supervisor) return several;
        }
        return std::nullopt;
    }
    if (!user || !password || !is_user_name(*user) || !is_hash(*password)) return std::nullopt;
    return operator_list{credentials{*user, *password, operator_role::supervisor}};
}

void check_refusal(const std::string& error, const std::string& path) {
    expect(!error.empty());
    expect(error.find('\n') == std::string::npos);
    expect(error.find(path) != std::string::npos);
    expect(error.find(passwd_tool_name) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/settings-fuzz-XXXXXX";
    expect(mkdtemp(pattern.data()) != nullptr);
    scratch = pattern;
    fed_path = scratch + "/fed.conf";
    stored_path = scratch + "/stored.conf";
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<operator_list> expected = by_the_rules(text);
    std::optional<operator_list> parsed = parse_settings(text);
    expect(parsed.has_value() == expected.has_value());
    if (parsed) expect(same(*parsed, *expected));

    write_file(fed_path, data, size);
    settings_result loaded = load_settings(fed_path.c_str());
    expect(loaded.settings.has_value() != !loaded.error.empty());
    if (!loaded.settings) check_refusal(loaded.error, fed_path);
    // The loader also refuses a file too large to be settings.
    expect(loaded.settings.has_value() == (expected && size <= largest_file));
    if (loaded.settings) {
        expect(same(loaded.operators, *expected));
        expect(same(*loaded.settings, expected->front()));
    }
    if (!parsed) return 0;

    std::optional<std::string> store_failed = store_operators(*parsed, stored_path.c_str());
    expect(!store_failed);
    settings_result again = load_settings(stored_path.c_str());
    expect(again.settings && same(again.operators, *parsed));
    return 0;
}
