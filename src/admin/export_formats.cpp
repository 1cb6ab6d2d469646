/*
 * Prepares a record's fields for an export format, as stored or as UTF-8, and words what is wrong
 * when text fails. prepare and field_not_utf8 both answer with the index of the first failing
 * field, which invalid_text_records::add stores with the record's number and ID. From that list
 * problem builds the failure that ends an export, and not_utf8_note builds a note that only
 * advises.
 */
#include "export_formats.hpp"

#include <cstring>

#include "command.hpp"
#include "text.hpp"

record_text::record_text(form wanted, std::optional<text_converter> converter)
    : wanted_(wanted), converter_(std::move(converter)) {}

std::optional<std::size_t> record_text::prepare(const rcrd& r, field_values& values) {
    for (std::size_t i = 0; i < record_field_count; ++i) {
        std::string_view text = field_text(r, record_fields[i]);
        if (wanted_ == form::utf8) {
            if (converter_) {
                if (!converter_->convert(text, converted_[i])) return i;
                // The view is into this field's own buffer, which the next call overwrites.
                text = converted_[i];
            } else if (!is_valid_utf8(text)) {
                return i;
            }
        }
        values[i] = text;
    }
    return std::nullopt;
}

failure record_text::problem(const invalid_text_records& records) const {
    const std::string encoding = converter_ ? converter_->encoding() : "UTF-8";
    auto sentence = [&](const invalid_text_records::entry& e) {
        return "record " + std::to_string(e.number) + " (ID \"" + e.id + "\"): field " +
               std::string(record_fields[e.field].name) + " is not valid " + encoding;
    };
    // A single record is named in the returned failure itself; with several, the named ones are
    // reported at once and only the total is returned.
    if (records.count() == 1) return sentence(records.first().front()) + "; nothing was exported";
    for (const auto& e : records.first()) report(sentence(e));
    if (records.count() > records.first().size()) {
        report(plural(records.count() - records.first().size(), "more record", "more records"));
    }
    return std::to_string(records.count()) + " records have a field that is not valid " + encoding +
           (converter_ ? "" : " (--encoding ENC converts a register written in an 8-bit encoding)") +
           "; nothing was exported";
}

void invalid_text_records::add(std::uint64_t number, const rcrd& r, std::size_t field) {
    // Past the limit a record is still counted, which is how the messages know how many more there
    // are.
    if (count_++ < named_) first_.push_back({number, shown_safely(stored_id(r)), field});
}

std::string not_utf8_note(const invalid_text_records& records) {
    std::string named;
    for (const auto& e : records.first()) {
        named += (named.empty() ? "" : "; ") +
                 ("record " + std::to_string(e.number) + ", ID \"" + e.id + "\", " + std::string(record_fields[e.field].name));
    }
    if (records.count() > records.first().size()) {
        named += "; and " + std::to_string(records.count() - records.first().size()) + " more";
    }
    return "note: " + plural(records.count(), "record has", "records have") + " a field that is not valid UTF-8 (" +
           named +
           "): export --format jsonl, sqlite and postgresql need --encoding ENC, the register's 8-bit encoding "
           "(cp1252, latin1, ...)";
}

std::optional<std::size_t> field_not_utf8(const rcrd& r) {
    // The words cover whole groups of 8 bytes and the two tail bytes are tested separately, so the
    // test spans the record only if record_size leaves a remainder of 2. A size of 26, say, would
    // give three words and bytes 24 and 25.
    std::uint64_t words[record_size / 8];
    std::memcpy(words, &r, sizeof words);
    std::uint64_t any = 0;
    for (std::uint64_t w : words) any |= w;
    const auto* tail = reinterpret_cast<const unsigned char*>(&r) + sizeof words;
    // No top bit set anywhere means ASCII, which is valid UTF-8, so the fields need no look.
    if (((any & 0x8080808080808080ULL) | ((tail[0] | tail[1]) & 0x80U)) == 0) return std::nullopt;
    for (std::size_t i = 0; i < record_field_count; ++i) {
        if (!is_valid_utf8(field_text(r, record_fields[i]))) return i;
    }
    // Reached when the record has bytes beyond ASCII but every field is valid UTF-8.
    return std::nullopt;
}
