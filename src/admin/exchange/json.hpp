// JSON Lines as the register exchanges it: one object per line, whose keys
// are field names and whose values are strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Appends a JSON string holding `utf8` (valid UTF-8). Quotes, backslashes
// and every control character (below 0x20, DEL, and U+0080 to U+009F) are
// escaped, so a line of JSON never holds a raw control byte.
void append_json_string(std::string& out, std::string_view utf8);

// One parsed line: its members in the order they appear. Keys and values
// are decoded (escapes resolved).
struct json_member {
    std::string key;
    std::string value;
};

// Parses one line (without its newline) holding a single JSON object whose
// values are all strings, into `members` (replaced). On malformed text
// returns what is wrong, naming the key where there is one; an object of
// more than `most` members is wrong too, found at the first one past it.
std::optional<std::string> parse_json_object(std::string_view line, std::vector<json_member>& members,
                                             std::size_t most = SIZE_MAX);
