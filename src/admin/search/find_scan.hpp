// find's search: the records of a run holding a text, ignoring case and
// accents.
//
// The text and each field are compared in their folded form (fold_text):
// for UTF-8, Unicode case folding with the accents stripped; other text
// (an 8-bit encoding) with only its ASCII letters folded. ASCII folds to
// itself in lower case, so a field whose bytes are all ASCII needs no
// folding: the run's records are searched as one block of bytes for the
// folded text's first two bytes, 32 places at a time with AVX2 or 16 with
// SSE2 (byte by byte on other processors, and for the rest after the last
// whole block), and each place found is checked to lie inside one field's
// text (before that field's NUL) and to hold the whole text. The same block
// scan stops at every byte past ASCII: the field holding it is folded whole
// and compared, and the scan goes on after it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "record.hpp"

// Where a block scan finds the text's first two bytes: hit(place) looks at
// the place and says where the scan goes on (the next byte, or past a
// record already found).
class hit_handler {
public:
    virtual std::size_t hit(std::size_t place) = 0;

protected:
    ~hit_handler() = default;
};

// What a block scan stops at: the two bytes `first` at a place and
// `second` at `second_at` after it, each ignoring case (a byte equals a
// letter when (byte | 0x20) does), when `pair` is set; and any byte past
// ASCII (0x80 and above), when `past_ascii` is set.
struct probe_pair {
    char first, second;
    std::size_t second_at;
    bool pair = true;
    bool past_ascii = false;
};

// How many places a block scan looks at at once: the widest the processor
// has, or a narrower one (the tests try each).
enum class block_width { widest, sse2, none };

// Calls handler.hit() for each place of bytes[0, size) where the probes
// match, block by block, and returns where the blocks stopped: the
// rest from there on is for the caller to look at byte by byte.
std::size_t scan_blocks(const char* bytes, std::size_t size, const probe_pair& probes,
                        hit_handler& handler, block_width width = block_width::widest);

// Text in the form find compares, and report groups by: when it is valid
// UTF-8, its Unicode case folding with the accents (the combining marks of
// its canonical decomposition) stripped, by utf8proc ("Núñez" and "NUNEZ"
// fold to "nunez", "Straße" to "strasse"), and the letters without a
// decomposition folded as typed (ø to o, ł to l, ð to d, þ to th, æ to ae,
// œ to oe); other text with its ASCII letters in lower case and every
// other byte as it is. `out` is replaced.
void fold_text(std::string_view text, std::string& out);

class text_finder {
public:
    enum class match { within, whole_field };
    // `field` is an index into record_fields, or none for any field; a
    // whole-field match needs the field's whole text to be the text.
    text_finder(std::string_view text, std::optional<std::size_t> field, match how = match::within);

    // Calls found(record) for every record of the run holding the text, in
    // order.
    template <typename Found>
    void search(std::span<const rcrd> run, Found found, block_width width = block_width::widest) const;

private:
    static constexpr char ascii_lower(char c) { return record_detail::ascii_lower(c); }
    bool holds_text_at(const char* bytes, std::size_t place) const;
    // Whether the field at `start` holds the text, compared in folded form.
    bool field_holds_text(const char* start, const stored_field& f) const;
    // Whether a record holds the text in a field compared in folded form.
    bool record_holds_text(const rcrd& r) const;

    std::string text_;      // folded
    bool unicode_ = false;  // the text is UTF-8, so UTF-8 fields are folded too
    // The text is compared byte by byte where a field is ASCII (the folded
    // text is ASCII, or the text is not UTF-8): its first bytes are probed.
    bool bytewise_ = false;
    bool whole_field_ = false;
    std::optional<std::size_t> field_;
    mutable std::string folded_field_;
};

// ---------------------------------------------------------------------------

namespace find_detail {

// Which field each byte of a record belongs to.
inline constexpr std::array<std::uint8_t, record_size> field_of_byte = [] {
    std::array<std::uint8_t, record_size> table{};
    for (std::size_t f = 0; f < record_fields.size(); ++f) {
        for (std::size_t i = 0; i < record_fields[f].width; ++i) {
            table[record_fields[f].offset + i] = static_cast<std::uint8_t>(f);
        }
    }
    return table;
}();

}  // namespace find_detail

template <typename Found>
void text_finder::search(std::span<const rcrd> run, Found found, block_width width) const {
    if (text_.empty()) {
        for (const rcrd& r : run) {
            if (!whole_field_ || record_holds_text(r)) found(r);
        }
        return;
    }
    struct handler final : hit_handler {
        const text_finder& finder;
        std::span<const rcrd> run;
        Found& found;
        std::size_t next_record = 0;  // records before it are settled
        handler(const text_finder& f, std::span<const rcrd> r, Found& fd) : finder(f), run(r), found(fd) {}
        std::size_t take(std::size_t record) {
            found(run[record]);
            next_record = record + 1;
            return next_record * record_size;  // the rest of it needs no look
        }
        std::size_t hit(std::size_t place) override {
            const std::size_t record = place / record_size;
            const char* bytes = reinterpret_cast<const char*>(run.data());
            if (record < next_record) return place + 1;
            if (finder.unicode_ && static_cast<unsigned char>(bytes[place]) >= 0x80) {
                // A field past ASCII: folded and compared whole, once.
                const std::size_t record_start = record * record_size;
                const stored_field& f = record_fields[find_detail::field_of_byte[place - record_start]];
                const char* start = bytes + record_start + f.offset;
                const bool looked_at = !finder.field_ || record_fields[*finder.field_].offset == f.offset;
                if (looked_at && finder.field_holds_text(start, f)) return take(record);
                return record_start + f.offset + f.width;
            }
            if (finder.bytewise_ && finder.holds_text_at(bytes, place)) return take(record);
            return place + 1;
        }
    } on_hit(*this, run, found);
    const char* bytes = reinterpret_cast<const char*>(run.data());
    const std::size_t size = run.size() * record_size;
    // The folded text's first two bytes (the first one twice for a one-byte
    // text) where it is compared byte by byte; bytes past ASCII, when UTF-8
    // fields fold.
    const probe_pair probes{text_[0], text_.size() > 1 ? text_[1] : text_[0],
                            text_.size() > 1 ? std::size_t{1} : std::size_t{0}, bytewise_, unicode_};
    // The rest after the blocks, byte by byte.
    for (std::size_t at = scan_blocks(bytes, size, probes, on_hit, width); at < size;) {
        at = on_hit.hit(at);
    }
}

// Whether the whole text starts at `place` inside one field's text (at its
// start, and as all of it, for a whole-field match), ignoring the case of
// ASCII letters.
inline bool text_finder::holds_text_at(const char* bytes, std::size_t place) const {
    const std::size_t record_start = place - place % record_size;
    const std::size_t offset = place - record_start;
    const std::size_t field = find_detail::field_of_byte[offset];
    if (field_ && field != *field_) return false;
    const stored_field& f = record_fields[field];
    if (offset + text_.size() > f.offset + f.width) return false;
    const char* field_start = bytes + record_start + f.offset;
    if (whole_field_) {
        if (offset != f.offset) return false;
        if (text_.size() < f.width && field_start[text_.size()] != '\0') return false;
    }
    // Bytes after the field's NUL are no part of its text.
    if (std::memchr(field_start, '\0', offset - f.offset) != nullptr) return false;
    const char* candidate = bytes + place;
    for (std::size_t i = 0; i < text_.size(); ++i) {
        if (ascii_lower(candidate[i]) != text_[i]) return false;
    }
    return true;
}
