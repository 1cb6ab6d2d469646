// How a record's change is written out, by diff and by the history's log:
// as text (`+ ID`, `- ID`, `~ ID` and a line per changed field), as CSV
// rows (one per differing field), or as a JSON Lines object.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "compare/register_diff.hpp"
#include "exchange/record_text.hpp"

// The texts of a change's records as the format wants them: as stored or
// as UTF-8 (for JSON, or converted from --encoding), and shown safely on a
// terminal.
class change_texts {
public:
    change_texts(record_text old_text, record_text new_text, bool on_terminal)
        : old_{std::move(old_text), "OLD"}, new_{std::move(new_text), "NEW"}, on_terminal_(on_terminal) {}

    // The texts of the change's records; the failure names a field that is
    // not valid in its encoding.
    std::optional<failure> prepare(const record_change& change);
    const field_values& old_values() const { return old_.values; }
    const field_values& new_values() const { return new_.values; }

    // The text shows an added or a removed record with its every field,
    // a line each, cut to `width` columns when there is one (log's text;
    // diff's names the record only).
    void show_whole_records(std::optional<std::size_t> width) {
        whole_records_ = true;
        width_ = width;
    }
    bool whole_records() const { return whole_records_; }
    const std::optional<std::size_t>& width() const { return width_; }

private:
    // The texts of one side of the change (OLD or NEW), and its record's
    // values: as its text gives them, or shown safely on a terminal.
    struct side {
        record_text text;
        std::string_view which;
        field_values values{};
        std::array<std::string, record_field_count> shown{};

        std::optional<failure> prepare(const rcrd& r, std::uint64_t number, bool on_terminal);
    };

    side old_, new_;
    bool on_terminal_;
    bool whole_records_ = false;
    std::optional<std::size_t> width_;
};

// The name of a kind of change: "added", "removed", "changed", "moved".
std::string_view change_name(change_kind kind);

struct change_format {
    std::string_view name;  // text, csv, jsonl
    // Appends the change, its texts prepared. `lead` comes first: for CSV,
    // cells (with their commas) before each row's own; for JSON, members
    // (with their comma) before the object's own; nothing for text.
    void (*append)(std::string& out, const record_change& change, const change_texts& texts,
                   std::string_view lead);
    std::string_view header;  // the first line's columns after the lead's, if any
    bool utf8;                // whether it holds Unicode text only
};

// The format of that name (one of text, csv, jsonl); text for any other.
const change_format& change_format_named(std::string_view name);

// The texts a format takes: UTF-8 for JSON, and for every format when the
// registers' 8-bit encoding is named (converted from it); as stored
// otherwise. On a terminal they are shown safely (JSON escapes every
// control character itself). The failure is the usage error for an
// encoding iconv does not know.
result<change_texts> change_texts_for(const change_format& format, const std::string& encoding);
