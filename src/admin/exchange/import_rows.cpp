#include "exchange/import_rows.hpp"

#include <cstdio>
#include <cstring>

#include "base/messages.hpp"
#include "base/result.hpp"
#include "exchange/csv.hpp"
#include "exchange/json.hpp"
#include "text.hpp"

// ---------------------------------------------------------------------------
// Problems

void problem_list::add(std::size_t line, std::string_view field, std::string_view what) {
    std::string text = input_ + ", line " + std::to_string(line);
    if (!field.empty()) text.append(", ").append(field);
    add(text.append(": ").append(what));
}

void problem_list::add_of_line(std::size_t line, std::string_view what) {
    add(input_ + ", line " + std::to_string(line) + " " + std::string(what));
}

void problem_list::add(std::string text) { listed_.add(text); }

void problem_list::note(std::size_t line, std::string_view what) {
    show_(input_ + ", line " + std::to_string(line) + ": " + std::string(what));
}

void problem_list::finish() const {
    listed_.finish("more problem", "more problems", " not shown");
    std::string text = plural(listed_.count(), "problem", "problems");
    if (stopped_after_) text += " in the first " + plural(*stopped_after_, "line", "lines") + "; stopped reading";
    show_(text + "; nothing was imported");
}

// ---------------------------------------------------------------------------
// Names

std::string quoted_name(std::string_view name) {
    constexpr std::size_t longest = 40;
    const std::size_t kept = cut_at_character(name, longest);
    return "\"" + std::string(name.substr(0, kept)) + (kept < name.size() ? "...\"" : "\"");
}

bool name_map::map(std::span<const std::string_view> names) {
    named_.fill(false);
    field_of_.clear();
    bool strays = false;
    for (std::string_view name : names) {
        auto field = field_named(name);
        if (field && !named_[*field]) {
            named_[*field] = true;
            field_of_.push_back(*field);
        } else {
            strays = true;
            field_of_.push_back(record_field_count);
        }
    }
    return !strays && names.size() == record_field_count;
}

void name_map::report(std::size_t line, std::string_view what, std::span<const std::string_view> names,
                      problem_list& problems) const {
    const std::string kind(what);
    std::array<bool, record_field_count> seen{};
    std::size_t strays = 0;
    for (std::string_view name : names) {
        auto field = field_named(name);
        const bool stray = !field || seen[*field];
        if (field) seen[*field] = true;
        if (!stray || ++strays > strays_shown) continue;
        if (field) {
            problems.add(line, name, kind + " named twice");
        } else {
            problems.add(line, "", kind + " " + quoted_name(name) + " is not a field's name");
        }
    }
    if (strays > strays_shown) {
        problems.add(line, "", plural(strays - strays_shown, "more " + kind, "more " + kind + "s") +
                                   " not a field's name or naming one again");
    }
    std::string missing;
    std::size_t missing_count = 0;
    for (std::size_t i = 0; i < record_field_count; ++i) {
        if (named_[i]) continue;
        missing += (missing.empty() ? "" : ", ") + std::string(record_fields[i].name);
        ++missing_count;
    }
    if (missing_count == record_field_count) {
        problems.add(line, "", "no " + kind + " names a field");
    } else if (missing_count > 0) {
        problems.add(line, "", "no " + kind + " names " + missing);
    }
}

std::string header_row(char delimiter) {
    std::string row;
    for (const stored_field& f : record_fields) {
        if (!row.empty()) row += delimiter;
        row += f.name;
    }
    return row;
}

// ---------------------------------------------------------------------------
// Checking rows

namespace {

// A control character where a typed text can have none: a byte below 0x20
// other than TAB, DEL, or a C1 control (U+0080 to U+009F) in UTF-8.
constexpr std::array<bool, 256> suspect_bytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = c != '\t';
    table[0x7F] = true;
    table[0xC2] = true;  // the first byte of a C1 control in UTF-8
    return table;
}();

std::optional<failure> control_character_in(std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (!suspect_bytes[c]) continue;
        const bool c1 = c == 0xC2 && i + 1 < value.size() &&
                        (static_cast<unsigned char>(value[i + 1]) & 0xE0) == 0x80;
        if ((c < 0x20 && c != '\t') || c == 0x7F || c1) {
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", c1 ? static_cast<unsigned char>(value[i + 1]) : c);
            return std::string("holds the control character ") + code;
        }
    }
    return std::nullopt;
}

}  // namespace

bool row_checker::check(std::size_t line, const row_values& values, rcrd& record) {
    std::memset(&record, 0, sizeof record);
    cuts_ = 0;
    const std::size_t listed = rows_.first_cuts.size();
    bool whole = true;
    for (std::size_t i = 0; i < record_field_count; ++i) {
        // The text must be UTF-8 (a file in another encoding is read
        // through --input-encoding): refused for the file as a whole.
        if (const std::size_t at = first_break_in_utf8(values[i]); at < values[i].size()) {
            not_utf8_.add(line, i, static_cast<unsigned char>(values[i][at]));
            whole = false;
            continue;
        }
        auto stored = register_bytes(values[i], record_fields[i], converted_[i]);
        if (!stored) {
            problems_.add(line, record_fields[i].name, stored.why().sentence);
            whole = false;
            continue;
        }
        if (cut_from_ > 0) note_cut(line, i, cut_from_, stored->size());
        std::memcpy(reinterpret_cast<char*>(&record) + record_fields[i].offset, stored->data(), stored->size());
    }
    if (!whole || !new_id(line, stored_id(record))) {
        // A refused row's cuts are none of the import's.
        rows_.first_cuts.resize(listed);
        return false;
    }
    rows_.lines.push_back(static_cast<std::uint32_t>(line));
    if (rules_.cut) rows_.cuts_in_row.push_back(cuts_);
    rows_.cut_count += cuts_;
    return true;
}

void not_utf8_values::add(std::size_t line, std::size_t field, unsigned char byte) {
    if (lines > 0 && line == last_line) return;  // a line is named once, by its first such value
    if (first.size() < named) first.push_back({line, field, byte});
    last_line = line;
    ++lines;
}

std::string not_utf8_values::sentence(const std::string& input, const std::string& register_encoding,
                                      bool stopped) const {
    std::string places;
    for (const place& p : first) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02X", p.byte);
        places += (places.empty() ? "" : "; ") + ("line " + std::to_string(p.line) + ", " +
                                                  std::string(record_fields[p.field].name) + ": byte " + byte);
    }
    if (lines > first.size()) places += "; and " + plural(lines - first.size(), "more line", "more lines");
    if (stopped) places += " up to line " + std::to_string(last_line) + ", where reading stopped";
    // The register's encoding, or cp1252, the most common of them, stands
    // for the file's own.
    const std::string guess = register_encoding.empty() ? "cp1252" : register_encoding;
    return input + " is not UTF-8 (" + places + "); --input-encoding " + guess + " (or the file's own encoding) " +
           "stores its text as UTF-8, and --input-encoding " + guess + " --encoding " + guess + " keeps it in " +
           guess + ", for a register kept in that 8-bit encoding";
}

void row_checker::note_cut(std::size_t line, std::size_t field, std::size_t before, std::size_t after) {
    ++cuts_;
    if (rows_.first_cuts.size() < sound_rows::cuts_listed) {
        rows_.first_cuts.push_back({static_cast<std::uint32_t>(rows_.size()), line, field, before, after});
    }
}

// The value as the register stores it: converted to the register's
// encoding (into `converted`), and cut at a character boundary when asked;
// or what is wrong with it.
result<std::string_view> row_checker::register_bytes(std::string_view value, const stored_field& field,
                                                     std::string& converted) {
    if (auto problem = control_character_in(value)) return *problem;
    const std::size_t limit = field.width - 1;
    // An ID is never cut, as the add screen refuses a long one: cut, it
    // would be another ID, which the one typed later never finds.
    const bool cut = rules_.cut && field.name != "pri_id";
    std::string_view stored = value;
    cut_from_ = 0;
    if (converter_) {
        if (!converter_->convert(value, converted)) {
            return failure("holds a character that " + converter_->encoding() + " cannot hold");
        }
        if (converted.size() > limit && cut) {
            cut_from_ = converted.size();
            cut_converted(value, limit, converted);
        }
        stored = converted;
    } else if (stored.size() > limit && cut) {
        cut_from_ = stored.size();
        stored = stored.substr(0, cut_at_character(stored, limit));
    }
    if (stored.size() > limit) {
        return failure("is " + std::to_string(stored.size()) + " bytes long; the field holds at most " +
                       std::to_string(limit) + (field.name == "pri_id" ? "" : " (--cut cuts it)"));
    }
    return stored;
}

// The longest run of whole characters from the start of the UTF-8 value
// whose conversion fits. No character converts to nothing, so at most
// `limit` of them can fit.
void row_checker::cut_converted(std::string_view utf8, std::size_t limit, std::string& converted) {
    std::size_t end = 0;
    for (std::size_t characters = 0; end < utf8.size() && characters < limit; ++characters) {
        ++end;
        while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) ++end;
    }
    while (converter_->convert(utf8.substr(0, end), converted), converted.size() > limit) {
        do --end;
        while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80);
    }
}

bool row_checker::new_id(std::size_t line, std::string_view id) {
    if (id.empty()) {
        problems_.add(line, "pri_id", "the ID is empty");
        return false;
    }
    if (line > UINT32_MAX) {
        problems_.add(line, "", "an import reads at most " + std::to_string(UINT32_MAX) + " lines");
        return false;
    }
    auto before = ids_.insert(id, id_set::origin::imported, static_cast<std::uint32_t>(rows_.size()));
    if (before.from == id_set::origin::none) return true;
    problems_.add(line, "pri_id", "the ID " + quoted_name(id) + " is also on line " +
                                      std::to_string(rows_.lines[before.where]));
    return false;
}

// ---------------------------------------------------------------------------
// The readers

namespace {

// A header may hold the fields and this many strays; a longer one is read
// no further.
constexpr std::size_t header_columns_kept = record_field_count + name_map::strays_shown;

// How the separators a header may have been written with are named, and
// read.
struct separator {
    char delimiter;
    std::string_view name;
    std::string_view reading;
};
constexpr separator separators[] = {
    {',', "commas", "import reads it without --delimiter"},
    {';', "semicolons", "--delimiter ';' reads it"},
    {'\t', "TABs", "--delimiter tab reads it"},
};

// Whether the header's text, split on `other` instead of the delimiter,
// names the eighteen fields.
bool splits_into_fields(std::span<const std::string_view> values, char delimiter, char other) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += delimiter;
        text += values[i];
    }
    name_map names;
    const std::vector<std::string_view> pieces = split(text, std::string_view(&other, 1));
    return names.map(pieces);
}

// The header row mapped to the fields, or its problems: first the header
// expected, then what is wrong, then the separator it seems to use.
bool read_header(const csv_row& row, const csv_settings& settings, name_map& names, problem_list& problems) {
    const bool whole = row.count == row.values.size();
    if (whole && names.map(row.values)) return true;
    problems.note(row.line, "the header must name the eighteen fields, each once, in any order: " +
                                header_row(settings.delimiter));
    if (whole) {
        names.report(row.line, "column", row.values, problems);
    } else {
        problems.add(row.line, "", "the header has " + std::to_string(row.count) +
                                       " columns, more than the eighteen fields and " +
                                       std::to_string(name_map::strays_shown) + " others");
    }
    for (const separator& s : separators) {
        if (whole && s.delimiter != settings.delimiter && splits_into_fields(row.values, settings.delimiter, s.delimiter)) {
            problems.note(row.line, "the header's names are separated by " + std::string(s.name) + ": " +
                                        std::string(s.reading));
        }
    }
    return false;
}

// A value export --spreadsheet guarded: a ' before what a spreadsheet
// would take for a formula.
bool guarded(std::string_view value) {
    return value.starts_with('\'') && needs_spreadsheet_guard(value.substr(1));
}

// The row's guarded values: the guard taken away (--spreadsheet), or, in
// a file with the byte-order mark export --spreadsheet writes, the row
// refused. False when refused.
bool remove_guards(row_values& values, std::size_t line, const csv_settings& settings, bool byte_order_mark,
                   problem_list& problems) {
    for (std::size_t i = 0; i < record_field_count; ++i) {
        if (!guarded(values[i])) continue;
        if (settings.spreadsheet) {
            values[i].remove_prefix(1);
        } else if (byte_order_mark) {
            problems.add(line, record_fields[i].name,
                         "starts with the ' that export --spreadsheet writes before a value a spreadsheet "
                         "would take for a formula; import --spreadsheet reads such a file back exactly");
            return false;
        }
    }
    return true;
}

constexpr std::string_view json_hint = "the file looks like JSON Lines: --format jsonl reads it";

}  // namespace

void read_csv(input_buffer& input, const csv_settings& settings, problem_list& problems, const row_taker& take) {
    csv_reader reader(input, settings.delimiter);
    // The first byte after the byte-order mark, however the file arrives.
    while (input.held().empty() && input.read_more()) {
    }
    const bool looks_like_json = input.held().starts_with('{');
    csv_row row;
    // A malformed row the reader found in what was read comes first: the
    // read that failed after it may or may not have been made yet.
    auto add_reader_error = [&] {
        if (reader.error() && reader.error() != input.error()) {
            problems.add(input.name() + ", " + *reader.error());
        } else if (input.error()) {
            problems.add(*input.error());
        }
    };
    reader.keep_at_most(header_columns_kept);
    name_map names;
    if (!reader.next(row)) {
        add_reader_error();
        if (!input.error() && !reader.error()) problems.add(input.name() + " is empty: it has no header row");
        if (looks_like_json) problems.note(1, json_hint);
        return;
    }
    if (!read_header(row, settings, names, problems)) {
        if (looks_like_json) problems.note(row.line, json_hint);
        return;
    }
    const std::vector<std::size_t>& field_of = names.field_of();
    reader.keep_at_most(field_of.size());
    row_values values;
    std::optional<std::size_t> blank_since;  // the first of the blank lines before the row
    while (reader.next(row)) {
        if (row.blank) {
            if (!blank_since) blank_since = row.line;
            continue;
        }
        if (blank_since) {
            problems.add(*blank_since, "", "a blank line; only the end of the file may have blank lines");
            blank_since.reset();
        }
        if (row.count != field_of.size()) {
            problems.add_of_line(row.line, "has " + plural(row.count, "value", "values") + " where the header has " +
                                               std::to_string(field_of.size()) + " columns");
        } else {
            for (std::size_t i = 0; i < field_of.size(); ++i) values[field_of[i]] = row.values[i];
            if (remove_guards(values, row.line, settings, reader.had_byte_order_mark(), problems) &&
                !take(row.line, values)) {
                return;
            }
        }
        if (problems.enough()) {
            problems.stop_after(reader.lines_read());
            return;
        }
    }
    add_reader_error();
}

namespace {

bool blank_line(std::string_view text) { return text.find_first_not_of(" \t\r") == std::string_view::npos; }


}  // namespace

void read_jsonl(input_buffer& input, problem_list& problems, const row_taker& take) {
    while (input.held().size() < 3 && input.read_more()) {
    }
    if (input.held().starts_with("\xEF\xBB\xBF")) input.consume(3);
    json_object_reader objects(header_columns_kept);
    std::vector<std::string_view> keys;
    name_map names;
    row_values values;
    for (std::size_t line = 1;; ++line) {
        if (problems.enough()) {
            problems.stop_after(line - 1);
            return;
        }
        // Each read is searched from where the last search ended.
        std::size_t end, searched = 0;
        while ((end = input.held().find('\n', searched)) == std::string_view::npos) {
            searched = input.held().size();
            if (!input.read_more()) break;
        }
        // Taken only now: a read, even one that finds the end, may move the
        // bytes held.
        const std::string_view held = input.held();
        if (input.full()) {
            problems.add(line, "", "a line longer than " + input.limit_text());
            return;
        }
        if (input.error()) {
            problems.add(*input.error());
            return;
        }
        if (held.empty()) return;
        const std::string_view text = held.substr(0, end);
        if (blank_line(text)) {
            // Skipped.
        } else if (auto problem = objects.read(text)) {
            problems.add(line, "", problem->sentence);
            if (line == 1 && !text.starts_with('{') && looks_like_csv_header(text)) {
                problems.note(line, "the line looks like a CSV header: import reads CSV when --format jsonl "
                                    "is left out");
            }
        } else {
            const std::vector<json_member>& members = objects.members();
            keys.clear();
            for (const json_member& m : members) keys.push_back(m.key);
            if (names.map(keys)) {
                for (std::size_t i = 0; i < keys.size(); ++i) values[names.field_of()[i]] = members[i].value;
                if (!take(line, values)) return;
            } else {
                names.report(line, "key", keys, problems);
            }
        }
        input.consume(end == std::string_view::npos ? held.size() : end + 1);
    }
}
