/*
 * Turns one record change into output, as plain text, CSV rows or a JSON Lines object. A caller
 * picks a format by name, builds the texts for it, then for each change calls prepare and, if that
 * succeeds, the format's append function. The append functions only read the prepared values, so
 * they must run before the next change is prepared. A side the change lacks still holds an earlier
 * change's values, so the kind or the images decide which side is read.
 */
#include "exchange/change_text.hpp"

#include "console.hpp"
#include "exchange/csv.hpp"
#include "exchange/export_formats.hpp"
#include "exchange/json.hpp"
#include "text.hpp"

namespace {

// Both tables are indexed by the numeric value of change_kind, so their order must match the
// enumerators, and a new kind needs an entry in each.
constexpr std::string_view kind_names[] = {"added", "removed", "changed", "moved"};
constexpr std::string_view kind_signs[] = {"+ ", "- ", "~ ", "> "};

std::string_view sign_of(change_kind kind) { return kind_signs[static_cast<int>(kind)]; }

// The values that name the record: its new ones, or its old ones when it
// was removed.
const field_values& naming_values(const record_change& change, const change_texts& texts) {
    return change.new_image ? texts.new_values() : texts.old_values();
}

// The number belongs to the same register as the values naming the record: a removed record is
// numbered in OLD, the other kinds in NEW.
std::uint64_t number_of(const record_change& change) {
    return change.kind == change_kind::removed ? change.old_record : change.new_record;
}

// A line of the text, cut to the width when there is one.
void append_line(std::string& out, std::string line, const std::optional<std::size_t>& width) {
    // The cut comes before the newline is added, so the line stays ended at whatever width.
    if (width) line.resize(cut_to_columns(line, *width));
    out.append(line).append("\n");
}

void append_text(std::string& out, const record_change& change, const change_texts& texts, std::string_view) {
    out.append(sign_of(change.kind)).append(naming_values(change, texts)[0]).append("\n");
    const bool added_or_removed = change.kind == change_kind::added || change.kind == change_kind::removed;
    // Without show_whole_records() the heading line is all that an added or removed record gets.
    if (added_or_removed && texts.whole_records()) {
        const field_values& values = naming_values(change, texts);
        for (std::size_t i = 0; i < record_field_count; ++i) {
            std::string line = "  " + std::string(record_fields[i].name) + ":";
            if (!values[i].empty()) line.append(" ").append(values[i]);
            append_line(out, std::move(line), texts.width());
        }
    }
    if (change.kind != change_kind::changed) return;
    for (std::size_t i = 0; i < record_field_count; ++i) {
        if (!change.fields.test(i)) continue;
        out.append("  ").append(record_fields[i].name).append(": ");
        out.append(texts.old_values()[i]).append(" \u2192 ").append(texts.new_values()[i]).append("\n");
    }
    // A record can count as changed with no field bit set; this line then explains a heading that
    // would otherwise stand alone.
    if (change.fields.none()) out.append("  (bytes after a field's NUL only)\n");
}

// An added or removed record gives a row for each field, a changed one only for fields whose bit
// is set, so a change with no bit set writes no row.
void append_csv(std::string& out, const record_change& change, const change_texts& texts, std::string_view lead) {
    const std::string number = std::to_string(number_of(change));
    for (std::size_t i = 0; i < record_field_count; ++i) {
        if (change.kind == change_kind::changed && !change.fields.test(i)) continue;
        // Testing the image keeps a stale value from an earlier change out of the row. The empty
        // cell comes out as a pair of quotes.
        const std::string_view old_value = change.old_image ? texts.old_values()[i] : "";
        const std::string_view new_value = change.new_image ? texts.new_values()[i] : "";
        const std::array<std::string_view, 6> row = {change_name(change.kind), naming_values(change, texts)[0],
                                                     number, record_fields[i].name, old_value, new_value};
        // The lead goes out as it is, so its cells must already be quoted where they need it.
        out.append(lead);
        append_csv_record(out, row);
    }
}

// The separator also records whether anything was written: it starts as the opening brace and
// turns into a comma after the first field. If it is still a brace at the end, no field was set
// and an empty object is written whole.
void append_fields(std::string& out, const record_change& change, const change_texts& texts) {
    char separator = '{';
    for (std::size_t i = 0; i < record_field_count; ++i) {
        if (!change.fields.test(i)) continue;
        out.append(1, separator).append("\"").append(record_fields[i].name).append("\":{\"old\":");
        append_json_string(out, texts.old_values()[i]);
        out.append(",\"new\":");
        append_json_string(out, texts.new_values()[i]);
        out.append("}");
        separator = ',';
    }
    out.append(separator == '{' ? "{}" : "}");
}

void append_jsonl(std::string& out, const record_change& change, const change_texts& texts, std::string_view lead) {
    out.append("{").append(lead).append("\"change\":\"").append(change_name(change.kind)).append("\",\"pri_id\":");
    append_json_string(out, naming_values(change, texts)[0]);
    out.append(",\"record\":").append(std::to_string(number_of(change)));
    switch (change.kind) {
        case change_kind::added:
            out.append(",\"new\":");
            append_json_record(out, texts.new_values());
            break;
        case change_kind::removed:
            out.append(",\"old\":");
            append_json_record(out, texts.old_values());
            break;
        case change_kind::changed:
            out.append(",\"fields\":");
            append_fields(out, change, texts);
            break;
        // A moved record adds no values: its object ends after the record number.
        case change_kind::moved:
            break;
    }
    out.append("}\n");
}

// The text format must stay first, since an unknown name falls back to entry 0.
constexpr change_format formats[] = {
    {"text", append_text, "", false},
    {"csv", append_csv, "change,pri_id,record,field,old,new", false},
    {"jsonl", append_jsonl, "", true},
};

}  // namespace

std::string_view change_name(change_kind kind) { return kind_names[static_cast<int>(kind)]; }

const change_format& change_format_named(std::string_view name) {
    for (const change_format& format : formats) {
        if (format.name == name) return format;
    }
    return formats[0];
}

// The first converter only checks the encoding's name, so a bad one fails before any text is
// built. Each side then gets a converter of its own, moved into its record_text.
result<change_texts> change_texts_for(const change_format& format, const std::string& encoding) {
    auto converter = [&] { return converter_named(encoding, text_converter::direction::to_utf8); };
    auto checked = converter();
    if (!checked) return checked.why();
    const bool utf8 = format.utf8 || !encoding.empty();
    auto text_form = [&] {
        return record_text(utf8 ? record_text::form::utf8 : record_text::form::as_stored, std::move(*converter()));
    };
    return change_texts(text_form(), text_form(), !format.utf8 && output_is_terminal());
}

// OLD is prepared first, so when both sides are invalid the failure names OLD.
std::optional<failure> change_texts::prepare(const record_change& change) {
    if (change.old_image) {
        if (auto failed = old_.prepare(*change.old_image, change.old_record, on_terminal_)) return failed;
    }
    if (change.new_image) {
        if (auto failed = new_.prepare(*change.new_image, change.new_record, on_terminal_)) return failed;
    }
    return std::nullopt;
}

std::optional<failure> change_texts::side::prepare(const rcrd& r, std::uint64_t number, bool on_terminal) {
    if (auto field = text.prepare(r, values)) {
        // The ID is read from the stored record, so the message does not depend on values whose
        // preparation has just failed.
        return "record " + std::to_string(number) + " of " + std::string(which) + " (ID \"" +
               shown_safely(stored_id(r)) + "\"): field " + std::string(record_fields[*field].name) +
               " is not valid in its encoding (--encoding names the register's)";
    }
    if (!on_terminal) return std::nullopt;
    // The strings in shown hold the display form that values then refers to, until this side is
    // prepared again.
    for (std::size_t i = 0; i < record_field_count; ++i) {
        shown[i] = shown_safely(values[i]);
        values[i] = shown[i];
    }
    return std::nullopt;
}
