// IDs as keys for the tables that find them again (check's ID groups,
// import's ID set): an ID's ten bytes as two words, and the one hash both
// tables use.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "record.hpp"

// An ID's text (up to its NUL, or its whole ten bytes) with zeros after it,
// as two words: bytes 0 to 7, and bytes 8 and 9. Two IDs are equal exactly
// when their keys are, as the add screen compares them.
struct id_key {
    std::uint64_t low = 0;
    std::uint16_t high = 0;
    bool operator==(const id_key&) const = default;
    bool empty() const { return low == 0 && high == 0; }
};

static_assert(std::endian::native == std::endian::little, "keys read IDs as little-endian words");

namespace id_key_detail {

inline constexpr std::uint64_t ones = 0x0101010101010101ULL;
inline constexpr std::uint64_t high_bits = 0x8080808080808080ULL;

// The word with every byte from its first zero byte on cleared.
constexpr std::uint64_t cut_at_zero(std::uint64_t word, bool& cut) {
    const std::uint64_t zero_bytes = (word - ones) & ~word & high_bits;
    cut = zero_bytes != 0;
    if (!cut) return word;
    // Bytes below the first zero byte stay (little-endian: the low ones).
    const int keep = std::countr_zero(zero_bytes) / 8;
    return keep == 0 ? 0 : word & (~std::uint64_t{0} >> (64 - 8 * keep));
}

// Every ASCII capital letter of the word made small, all bytes at once.
constexpr std::uint64_t fold_word(std::uint64_t word) {
    const std::uint64_t seven_bits = word & ~high_bits;
    const std::uint64_t above_z = seven_bits + ones * (0x7F - 'Z');
    const std::uint64_t from_a = seven_bits + ones * (0x80 - 'A');
    const std::uint64_t capital = (from_a ^ above_z) & ~word & high_bits;
    return word | (capital >> 2);
}
static_assert(fold_word(0x5A41'7A61'405B'3930ULL) == 0x7A61'7A61'405B'3930ULL);

}  // namespace id_key_detail

// The key of a stored record's ID, read as two words in place.
inline id_key key_of(const rcrd& r) {
    using id_key_detail::cut_at_zero;
    std::uint64_t low;
    std::uint16_t high;
    std::memcpy(&low, r.pri_id, sizeof low);
    std::memcpy(&high, r.pri_id + sizeof low, sizeof high);
    bool cut;
    id_key key;
    key.low = cut_at_zero(low, cut);
    if (!cut) {
        bool ignored;
        key.high = static_cast<std::uint16_t>(cut_at_zero(high | 0xFFFFFFFFFFFF0000ULL, ignored));
    }
    return key;
}

// The key of an ID given as text (at most id_width bytes, no NUL).
inline id_key key_of(std::string_view id) {
    char bytes[id_width] = {};
    std::memcpy(bytes, id.data(), id.size() < id_width ? id.size() : id_width);
    id_key key;
    std::memcpy(&key.low, bytes, sizeof key.low);
    std::memcpy(&key.high, bytes + sizeof key.low, sizeof key.high);
    return key;
}

// The key with every ASCII capital letter made small.
inline id_key folded(const id_key& key) {
    using id_key_detail::fold_word;
    return {fold_word(key.low), static_cast<std::uint16_t>(fold_word(key.high))};
}

// The key's bits mixed into the top bits of the hash, which choose check's
// buckets, and into the low ones, which choose a table's slot.
inline std::uint64_t hash_of(const id_key& key) {
    std::uint64_t h = key.low * 0x9E3779B97F4A7C15ULL ^ (key.high + 0x632BE59BD9B4E019ULL);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    return h ^ (h >> 32);
}

// hash_of for the standard library's hashed containers.
struct id_key_hash {
    std::size_t operator()(const id_key& key) const { return hash_of(key); }
};

// The ID's text.
inline std::string id_text(const id_key& key) {
    char bytes[id_width];
    std::memcpy(bytes, &key.low, sizeof key.low);
    std::memcpy(bytes + sizeof key.low, &key.high, sizeof key.high);
    return std::string(bytes, strnlen(bytes, sizeof bytes));
}
