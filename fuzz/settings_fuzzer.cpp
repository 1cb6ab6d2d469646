// Fuzz target for the login settings: the text of login.conf as the parser
// and the loader see it.
//
// An input is the whole file. The parser and the loader must take exactly
// what the format's rules, written out below apart from the parser, take;
// a refusal is one sentence that names the file and the command that sets
// it; and credentials that are accepted can be stored and loaded back as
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
std::string stored_path;  // what store_settings writes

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
    return a.login_user == b.login_user && a.login_password == b.login_password;
}

// The format, rule by rule: lines end at "\n" (the last may lack it); an
// empty line or one starting with "#" says nothing; every other line is
// login_user=NAME or login_password=HASH, each exactly once. NAME is one
// to nine bytes, none of them a blank or NUL. HASH is a yescrypt hash of
// this library: "$y$", then letters, digits, ".", "/" and "$" only, 43
// characters after the last "$", and a setting the library takes. The
// loader reads no file larger than 4096 bytes.
constexpr std::string_view user_key = "login_user=";
constexpr std::string_view password_key = "login_password=";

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

std::optional<credentials> by_the_rules(std::string_view text) {
    std::optional<std::string> user, password;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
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
    if (!user || !password || !is_user_name(*user) || !is_hash(*password)) return std::nullopt;
    return credentials{*user, *password};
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
    std::optional<credentials> expected = by_the_rules(text);
    std::optional<credentials> parsed = parse_settings(text);
    expect(parsed.has_value() == expected.has_value());
    if (parsed) expect(same(*parsed, *expected));

    write_file(fed_path, data, size);
    settings_result loaded = load_settings(fed_path.c_str());
    expect(loaded.settings.has_value() != !loaded.error.empty());
    if (!loaded.settings) check_refusal(loaded.error, fed_path);
    // The loader also refuses a file too large to be settings.
    expect(loaded.settings.has_value() == (expected && size <= 4096));
    if (loaded.settings) expect(same(*loaded.settings, *expected));
    if (!parsed) return 0;

    std::optional<std::string> store_failed = store_settings(*parsed, stored_path.c_str());
    expect(!store_failed);
    settings_result again = load_settings(stored_path.c_str());
    expect(again.settings && same(*again.settings, *parsed));
    return 0;
}
