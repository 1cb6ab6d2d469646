// find's search: the records of a run holding a text, ignoring the case of
// ASCII letters.
//
// The run's records are searched as one block of bytes for the text's first
// two bytes, 32 places at a time with AVX2 or 16 with SSE2 (byte by byte on
// other processors, and for the rest after the last whole block); each
// place found is then checked to lie inside one field's text (before that
// field's NUL) and to hold the whole text.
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

// The two bytes a block scan looks for, at `at` and `at + second_at`,
// each ignoring case: a byte equals a letter when (byte | 0x20) does.
struct probe_pair {
    char first, second;
    std::size_t second_at;
};

// How many places a block scan looks at at once: the widest the processor
// has, or a narrower one (the tests try each).
enum class block_width { widest, sse2, none };

// Calls handler.hit() for each place of bytes[0, size) where the probe
// pair matches, block by block, and returns where the blocks stopped: the
// rest from there on is for the caller to look at byte by byte.
std::size_t scan_blocks(const char* bytes, std::size_t size, const probe_pair& probes,
                        hit_handler& handler, block_width width = block_width::widest);

class text_finder {
public:
    // `field` is an index into record_fields, or none for any field.
    text_finder(std::string_view text, std::optional<std::size_t> field);

    // Calls found(record) for every record of the run holding the text, in
    // order.
    template <typename Found>
    void search(std::span<const rcrd> run, Found found, block_width width = block_width::widest) const;

private:
    static constexpr char ascii_lower(char c) { return record_detail::ascii_lower(c); }
    bool holds_text_at(const char* bytes, std::size_t place) const;

    std::string text_;  // in lower case
    std::optional<std::size_t> field_;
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
        for (const rcrd& r : run) found(r);
        return;
    }
    struct handler final : hit_handler {
        const text_finder& finder;
        std::span<const rcrd> run;
        Found& found;
        std::size_t next_record = 0;  // records before it are settled
        handler(const text_finder& f, std::span<const rcrd> r, Found& fd) : finder(f), run(r), found(fd) {}
        std::size_t hit(std::size_t place) override {
            const std::size_t record = place / record_size;
            const char* bytes = reinterpret_cast<const char*>(run.data());
            if (record < next_record || !finder.holds_text_at(bytes, place)) return place + 1;
            found(run[record]);
            next_record = record + 1;
            return next_record * record_size;  // the rest of it needs no look
        }
    } on_hit(*this, run, found);
    const char* bytes = reinterpret_cast<const char*>(run.data());
    const std::size_t size = run.size() * record_size;
    // The text's first two bytes (the first one twice for a one-byte text).
    const probe_pair probes{text_[0], text_.size() > 1 ? text_[1] : text_[0],
                            text_.size() > 1 ? std::size_t{1} : std::size_t{0}};
    // The rest after the blocks, byte by byte.
    for (std::size_t at = scan_blocks(bytes, size, probes, on_hit, width); at < size;) {
        at = on_hit.hit(at);
    }
}

// Whether the whole text starts at `place` inside one field's text.
inline bool text_finder::holds_text_at(const char* bytes, std::size_t place) const {
    const std::size_t record_start = place - place % record_size;
    const std::size_t offset = place - record_start;
    const std::size_t field = find_detail::field_of_byte[offset];
    if (field_ && field != *field_) return false;
    const stored_field& f = record_fields[field];
    if (offset + text_.size() > f.offset + f.width) return false;
    const char* field_start = bytes + record_start + f.offset;
    // Bytes after the field's NUL are no part of its text.
    if (std::memchr(field_start, '\0', offset - f.offset) != nullptr) return false;
    const char* candidate = bytes + place;
    for (std::size_t i = 0; i < text_.size(); ++i) {
        if (ascii_lower(candidate[i]) != text_[i]) return false;
    }
    return true;
}
