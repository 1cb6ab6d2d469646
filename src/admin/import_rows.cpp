/*
 * Turns CSV or JSON Lines text into register records, row by row, noting problems as it goes
 * instead of stopping at the first bad row. A reader matches names to field indexes through
 * map_names, puts a row's values in field order and hands them to its taker. row_checker converts,
 * measures and copies such a row into a record, entering its ID in the shared id_set last. The
 * values are views that the next row replaces, so a taker uses or copies them before it returns.
 */
#include "import_rows.hpp"

#include <cstdio>
#include <cstring>

#include "command.hpp"
#include "csv.hpp"
#include "json.hpp"
#include "result.hpp"
#include "text.hpp"

// ---------------------------------------------------------------------------
// Problems

void problem_list::add(std::size_t line, std::string_view field, std::string_view what) {
    std::string text = input_ + ", line " + std::to_string(line);
    if (!field.empty()) text.append(", ").append(field);
    add(text.append(": ").append(what));
}

void problem_list::add(std::string text) {
    // Problems past the first 20 are still counted: with 25, finish tells of 5 more and then of 25
    // in all.
    if (++count_ <= shown) show_(text);
}

void problem_list::finish() const {
    if (count_ > shown) show_(std::to_string(count_ - shown) + " more problems not shown");
    show_(plural(count_, "problem", "problems") + "; nothing was imported");
}

// ---------------------------------------------------------------------------
// Names

bool map_names(std::size_t line, std::string_view what, std::span<const std::string_view> names,
               std::vector<std::size_t>& field_of, problem_list& problems) {
    std::array<bool, record_field_count> named{};
    field_of.clear();
    bool sound = true;
    for (std::string_view name : names) {
        auto field = field_named(name);
        if (!field) {
            problems.add(line, "", std::string(what) + " \"" + std::string(name) + "\" is not a field's name");
            sound = false;
        } else if (named[*field]) {
            problems.add(line, name, std::string(what) + " named twice");
            sound = false;
        } else {
            named[*field] = true;
        }
        // An unknown name still takes a place, so that field_of stays in step with names; its
        // record_field_count is past the last field and must not serve as an index.
        field_of.push_back(field.value_or(record_field_count));
    }
    for (std::size_t i = 0; i < record_field_count; ++i) {
        if (!named[i]) {
            problems.add(line, record_fields[i].name, "no " + std::string(what) + " names this field");
            sound = false;
        }
    }
    // True means each field is named exactly once, so the readers overwrite every entry of their
    // reused `values` and nothing stays from the row before.
    return sound;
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
    // The copies below write no terminator; the zeros set here end each field, as register_bytes
    // returns at most width - 1 bytes.
    std::memset(&record, 0, sizeof record);
    bool whole = true;
    for (std::size_t i = 0; i < record_field_count; ++i) {
        auto stored = register_bytes(values[i], record_fields[i], converted_[i]);
        if (!stored) {
            problems_.add(line, record_fields[i].name, stored.why().sentence);
            whole = false;
            continue;
        }
        std::memcpy(reinterpret_cast<char*>(&record) + record_fields[i].offset, stored->data(), stored->size());
    }
    // A row with a bad field never enters its ID, so a later row with that ID is not called its
    // duplicate. The ID is read from the record, hence compared in the register's encoding.
    return whole && new_id(line, stored_id(record));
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
    if (converter_) {
        if (!is_valid_utf8(value)) return failure("is not valid UTF-8");
        if (!converter_->convert(value, converted)) {
            return failure("holds a character that " + converter_->encoding() + " cannot hold");
        }
        // Length is judged after conversion: an é is two bytes in UTF-8 but one in Latin-1.
        if (converted.size() > limit && cut) {
            cut_converted(value, limit, converted);
            ++counts_.cut;
        }
        stored = converted;
    } else if (stored.size() > limit && cut) {
        stored = stored.substr(0, cut_at_character(stored, limit));
        ++counts_.cut;
    }
    // Still too long means that cutting is off or that this is the ID, for which --cut is no help
    // and so not suggested.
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
    // Example with a limit of 4 and an encoding of two bytes a character: three characters of
    // three UTF-8 bytes put `end` at 9 and convert to 6 bytes; one step back to 6 gives 4, which
    // fits.
    std::size_t end = 0;
    for (std::size_t characters = 0; end < utf8.size() && characters < limit; ++characters) {
        ++end;
        while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) ++end;
    }
    // Each test converts the prefix anew, so `converted` holds the fitting one when the loop ends.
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
    // Looks up and enters the ID in one step; what comes back tells of the earlier holder, its
    // `where` a line if imported and a record if stored.
    auto before = ids_.insert(id, id_set::origin::imported, static_cast<std::uint32_t>(line));
    switch (before.from) {
        case id_set::origin::none: return true;
        case id_set::origin::imported:
            problems_.add(line, "pri_id", "the ID \"" + std::string(id) + "\" is also on line " +
                                              std::to_string(before.where));
            return false;
        case id_set::origin::stored:
            // False without a problem added is how a skipped row differs from a refused one.
            if (rules_.skip_existing) {
                ++counts_.skipped;
                return false;
            }
            problems_.add(line, "pri_id", "the ID \"" + std::string(id) + "\" is already stored (record " +
                                              std::to_string(before.where) + "; --skip-existing skips it)");
            return false;
    }
    return false;
}

// ---------------------------------------------------------------------------
// The readers

void read_csv(input_buffer& input, problem_list& problems, const row_taker& take) {
    csv_reader reader(input);
    csv_row row;
    auto add_reader_error = [&] {
        if (input.error()) {
            problems.add(input.error()->message());
        } else if (reader.error()) {
            problems.add(input.name() + ", " + *reader.error());
        }
    };
    if (!reader.next(row)) {
        add_reader_error();
        if (!input.error() && !reader.error()) problems.add(input.name() + " is empty: it has no header row");
        return;
    }
    std::vector<std::size_t> field_of;
    if (!map_names(row.line, "column", row.values, field_of, problems)) return;
    row_values values;
    while (reader.next(row)) {
        // The sizes must match before the loop below indexes by column. With 18 columns and 16
        // values, index 16 gives the 17th column's field as the first one missing.
        if (row.values.size() != field_of.size()) {
            const bool few = row.values.size() < field_of.size();
            problems.add(row.line, few ? record_fields[field_of[row.values.size()]].name : "",
                         std::to_string(row.values.size()) + " values where the header has " +
                             std::to_string(field_of.size()) + " columns");
            continue;
        }
        for (std::size_t i = 0; i < field_of.size(); ++i) values[field_of[i]] = row.values[i];
        if (!take(row.line, values)) return;
    }
    add_reader_error();
}

void read_jsonl(input_buffer& input, problem_list& problems, const row_taker& take) {
    // A read may bring fewer than three bytes, as from a pipe, and the byte order mark can be told
    // only from all three.
    while (input.held().size() < 3 && input.read_more()) {
    }
    if (input.held().starts_with("\xEF\xBB\xBF")) input.consume(3);
    std::vector<json_member> members;
    std::vector<std::string_view> keys;
    std::vector<std::size_t> field_of;
    row_values values;
    for (std::size_t line = 1;; ++line) {
        std::size_t end;
        while ((end = input.held().find('\n')) == std::string_view::npos && input.read_more()) {
        }
        // Taken only now: a read, even one that finds the end, may move the
        // bytes held.
        const std::string_view held = input.held();
        if (input.full()) {
            problems.add(line, "", "a line longer than " + input.limit_text());
            return;
        }
        // More is read only when no whole line is held, so the lines before the failure have been
        // dealt with; the piece left over is not parsed.
        if (input.error()) {
            problems.add(input.error()->message());
            return;
        }
        // A file that ends in LF leaves nothing here and so gives no extra empty line.
        if (held.empty()) return;
        const std::string_view text = held.substr(0, end);
        if (auto problem = parse_json_object(text, members)) {
            problems.add(line, "", *problem);
        } else {
            keys.clear();
            for (const json_member& m : members) keys.push_back(m.key);
            if (map_names(line, "key", keys, field_of, problems)) {
                for (std::size_t i = 0; i < field_of.size(); ++i) values[field_of[i]] = members[i].value;
                if (!take(line, values)) return;
            }
        }
        // Used up only after take returns, since the values may point into these bytes. A last
        // line without LF uses all that is held.
        input.consume(end == std::string_view::npos ? held.size() : end + 1);
    }
}
