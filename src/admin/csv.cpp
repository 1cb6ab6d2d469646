/*
 * Writes CSV text onto the end of the caller's string, quoting a value only where needed.
 */
#include "csv.hpp"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool needs_quotes(std::string_view value) {
    // The empty test must come first: front() and back() are undefined on an empty view.
    if (value.empty() || is_blank(value.front()) || is_blank(value.back())) return true;
    return value.find_first_of(",\"\r\n") != std::string_view::npos;
}

}  // namespace

void append_csv_field(std::string& out, std::string_view value) {
    if (!needs_quotes(value)) {
        out += value;
        return;
    }
    out += '"';
    // Each pass copies up to and including a quote, then doubles it: a"b becomes "a""b".
    for (std::size_t quote; (quote = value.find('"')) != std::string_view::npos;) {
        out += value.substr(0, quote + 1);
        out += '"';
        value.remove_prefix(quote + 1);
    }
    out += value;
    out += '"';
}

void append_csv_record(std::string& out, std::span<const std::string_view> fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ',';
        append_csv_field(out, fields[i]);
    }
    // Without fields, this still writes an empty line.
    out += "\r\n";
}
