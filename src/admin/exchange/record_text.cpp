/*
 * Gives a record's fields as text views in the wanted form, and gathers and words the records
 * whose text fails. The field index that prepare returns on failure is what
 * invalid_text_records::add takes, and problem turns the gathered list into one failure.
 * find_not_utf8 fills the same kind of list without preparing values, and absorb joins two such
 * lists. Both routes use one ASCII test to avoid checking fields one by one.
 */
#include "exchange/record_text.hpp"

#include <cstring>

#include "base/messages.hpp"
#include "text.hpp"

record_text::record_text(form wanted, std::optional<text_converter> converter)
    : wanted_(wanted), converter_(std::move(converter)) {}

namespace {

bool bytes_are_ascii(const unsigned char* bytes, std::size_t size);

bool is_ascii(std::string_view text) {
    return bytes_are_ascii(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

}  // namespace

// On failure only the entries before the returned index are new, so values must not be used. The
// views point into r or converted_, so r has to outlive them as well.
std::optional<std::size_t> record_text::prepare(const rcrd& r, field_values& values) {
    // A record of ASCII alone, the most common, is UTF-8 without a look at
    // its fields.
    const bool as_it_is =
        wanted_ == form::as_stored ||
        (!converter_ && is_ascii(std::string_view(reinterpret_cast<const char*>(&r), record_size)));
    for (std::size_t i = 0; i < record_field_count; ++i) {
        std::string_view text = field_text(r, record_fields[i]);
        if (!as_it_is) {
            // With a converter even an ASCII record gets here, since not every encoding keeps
            // ASCII bytes as they are.
            if (converter_) {
                if (!converter_->convert(text, converted_[i])) return i;
                text = converted_[i];
            } else if (!is_valid_utf8(text)) {
                return i;
            } else if (!saw_utf8_) {
                // Stays true once set, which also spares later fields the ASCII test.
                saw_utf8_ = !is_ascii(text);
            }
        }
        values[i] = text;
    }
    return std::nullopt;
}

std::string not_utf8_advice_of(const invalid_text_records& records) {
    if (!records.utf8_too) return std::string(not_utf8_advice);
    return std::string(mixed_text_advice()) + " before export --format jsonl, sqlite and postgresql";
}

std::string_view mixed_text_advice() {
    return "the register mixes 8-bit text with UTF-8, which --encoding would turn into other characters: mend "
           "these records";
}

failure record_text::problem(const invalid_text_records& records, std::string_view outcome,
                             const first_few::shower& show) const {
    const std::string encoding = converter_ ? converter_->encoding() : "UTF-8";
    auto sentence = [&](const invalid_text_records::entry& e) {
        return "record " + std::to_string(e.number) + " (ID \"" + e.id + "\"): field " +
               std::string(record_fields[e.field].name) + " is not valid " + encoding;
    };
    // A single record's sentence is the whole failure and show is not called; front() relies on a
    // list made to name at least one.
    if (records.count() == 1) return sentence(records.first().front()) + "; " + std::string(outcome);
    first_few named(records.first().size(), show);
    for (const auto& e : records.first()) named.add(sentence(e));
    named.count_more(records.count() - records.first().size());
    named.finish("more record", "more records");
    return std::to_string(records.count()) + " records have a field that is not valid " + encoding +
           (converter_                       ? ""
            : records.utf8_too || saw_utf8_ ? " (" + std::string(mixed_text_advice()) + ", which check lists)"
                                             : " (--encoding ENC converts a register written in an 8-bit encoding)") +
           "; " + std::string(outcome);
}

void invalid_text_records::add(std::uint64_t number, const rcrd& r, std::size_t field) {
    // The count grows even when no entry is kept: with room for 20, the 20th record compares 19
    // and is stored, the 21st compares 20 and is only counted.
    if (count_++ < named_) first_.push_back({number, shown_safely(stored_id(r)), field, std::string(stored_id(r))});
}

void invalid_text_records::absorb(const invalid_text_records& later) {
    // Entries are appended, so lists must be absorbed in register order. With room for 3, a list
    // holding 2 takes one entry from a later list of 5, and the count becomes 7.
    for (const entry& e : later.first_) {
        if (first_.size() < named_) first_.push_back(e);
    }
    count_ += later.count_;
    utf8_too = utf8_too || later.utf8_too;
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
           named + "): " + not_utf8_advice_of(records);
}

namespace {

// Whether every byte is ASCII: sixteen bytes at a time, four blocks a step
// into four of their own so that no step waits for the one before.
bool bytes_are_ascii(const unsigned char* bytes, std::size_t size) {
    using block = unsigned char __attribute__((vector_size(16)));
    auto at = [bytes](std::size_t offset) {
        block b;
        // Copied because bytes need not be aligned for a block.
        std::memcpy(&b, bytes + offset, sizeof b);
        return b;
    };
    block a{}, b{}, c{}, d{};
    std::size_t offset = 0;
    // For 200 bytes this takes three steps of 64, and the loop over single bytes below takes the
    // last 8.
    for (; offset + 4 * sizeof(block) <= size; offset += 4 * sizeof(block)) {
        a |= at(offset);
        b |= at(offset + sizeof(block));
        c |= at(offset + 2 * sizeof(block));
        d |= at(offset + 3 * sizeof(block));
    }
    const block any = (a | b) | (c | d);
    std::uint64_t halves[2];
    std::memcpy(halves, &any, sizeof halves);
    unsigned rest = 0;
    for (; offset < size; ++offset) rest |= bytes[offset];
    // A byte is ASCII when its top bit is clear, and OR keeps any top bit that was set. Empty
    // input gives true.
    return (((halves[0] | halves[1]) & 0x8080808080808080ULL) | (rest & 0x80U)) == 0;
}

}  // namespace

void find_not_utf8(std::span<const rcrd> run, std::uint64_t first, invalid_text_records& into) {
    auto ascii = [](std::span<const rcrd> records) {
        return bytes_are_ascii(reinterpret_cast<const unsigned char*>(records.data()), records.size_bytes());
    };
    if (ascii(run)) return;
    for (std::size_t r = 0; r < run.size(); ++r) {
        if (ascii(run.subspan(r, 1))) continue;
        for (std::size_t i = 0; i < record_field_count; ++i) {
            const std::string_view text = field_text(run[r], record_fields[i]);
            if (is_valid_utf8(text)) {
                // Only fields ahead of a record's first invalid one count here, because the break
                // below leaves the others unread.
                into.utf8_too = into.utf8_too || !is_ascii(text);
                continue;
            }
            // Numbers follow the position in the run: with first 101, the record at r = 2 is 103.
            into.add(first + r, run[r], i);
            break;
        }
    }
}
