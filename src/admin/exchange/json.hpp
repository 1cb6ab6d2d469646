// JSON Lines as the register exchanges it: one object per line, whose keys
// are field names and whose values are strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

// Appends a JSON string holding `utf8` (valid UTF-8). Quotes, backslashes
// and every control character (below 0x20, DEL, and U+0080 to U+009F) are
// escaped, so a line of JSON never holds a raw control byte.
void append_json_string(std::string& out, std::string_view utf8);

// Text that is not valid UTF-8 with each byte above 0x7F as "\xHH", so that
// a format that must hold UTF-8 shows every byte; valid text unchanged.
std::string utf8_or_escaped(std::string_view text);

// One parsed line: its members in the order they appear. Keys and values
// are decoded (escapes resolved).
struct json_member {
    std::string key;
    std::string value;
};

// A reader of lines that each hold a single JSON object whose values are
// all strings. An object of more than `most` members is wrong too, found
// at the first one past it.
class json_object_reader {
public:
    explicit json_object_reader(std::size_t most = SIZE_MAX) : most_(most) {}

    // Parses one line (without its newline). On malformed text, the
    // failure says what is wrong, naming the key where there is one.
    std::optional<failure> read(std::string_view line);
    // The members of the line read last, in the order they appear: valid
    // until the next read, whose members reuse their strings.
    const std::vector<json_member>& members() const { return members_; }

private:
    std::size_t most_;
    std::vector<json_member> members_;
    std::string room_;  // for the string being read
};
