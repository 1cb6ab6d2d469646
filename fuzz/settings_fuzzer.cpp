// Fuzz target for the login settings: the text of login.conf as the parser
// and the loader see it.
//
// An input is the whole file. The parser and the loader must agree on it;
// a refusal is one sentence that names the file and the command that sets
// it; and credentials that are accepted can be stored and loaded back as
// they are.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
    std::optional<credentials> parsed = parse_settings(text);

    write_file(fed_path, data, size);
    settings_result loaded = load_settings(fed_path.c_str());
    expect(loaded.settings.has_value() != !loaded.error.empty());
    if (!loaded.settings) check_refusal(loaded.error, fed_path);
    // The loader refuses a file too large to be settings, whatever it says.
    if (loaded.settings || !parsed) expect(loaded.settings.has_value() == parsed.has_value());
    if (!parsed) return 0;
    if (loaded.settings) expect(same(*loaded.settings, *parsed));

    // What is accepted is a user the form can take and a usable hash.
    expect(!user_name_problem(parsed->login_user));
    expect(parsed->login_password.find('\n') == std::string::npos);

    std::optional<std::string> store_failed = store_settings(*parsed, stored_path.c_str());
    expect(!store_failed);
    settings_result again = load_settings(stored_path.c_str());
    expect(again.settings && same(*again.settings, *parsed));
    return 0;
}
