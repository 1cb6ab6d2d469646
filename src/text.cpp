#include "text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

namespace {

// How much of a well-formed UTF-8 sequence starts at text[at]: its length,
// and how many of its bytes are there before a wrong byte or the end of
// text. A byte that cannot start a sequence has length 0.
struct utf8_match {
    std::size_t length;
    std::size_t present;
    bool whole() const { return length > 0 && present == length; }
};

utf8_match match_utf8(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {1, 1};
    std::size_t length;
    unsigned char low = 0x80;   // the bounds of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {0, 0};
    }
    std::size_t present = 1;
    if (at + 1 < text.size() && byte(at + 1) >= low && byte(at + 1) <= high) {
        for (present = 2; present < length && at + present < text.size(); ++present) {
            if ((byte(at + present) & 0xC0) != 0x80) break;
        }
    }
    return {length, present};
}

// The length of the well-formed UTF-8 sequence that starts text[at], or 0
// when none starts there.
std::size_t utf8_sequence_at(std::string_view text, std::size_t at) {
    utf8_match match = match_utf8(text, at);
    return match.whole() ? match.length : 0;
}

// Where the run of ASCII bytes from text[at] ends, eight bytes at a time:
// imported and exported fields are mostly ASCII.
std::size_t after_ascii(std::string_view text, std::size_t at) {
    while (text.size() - at >= 8) {
        std::uint64_t eight;
        std::memcpy(&eight, text.data() + at, 8);
        if (eight & 0x8080808080808080ull) break;
        at += 8;
    }
    while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80) ++at;
    return at;
}

// The first place in text where no whole UTF-8 sequence starts, with what
// starts there; text.size() when text is UTF-8 throughout.
struct first_break {
    std::size_t at;
    utf8_match match;
};

first_break find_first_break(std::string_view text) {
    for (std::size_t at = after_ascii(text, 0); at < text.size(); at = after_ascii(text, at)) {
        utf8_match match = match_utf8(text, at);
        if (!match.whole()) return {at, match};
        at += match.length;
    }
    return {text.size(), {0, 0}};
}

// Whether text is UTF-8 but for, perhaps, its last character, which may be
// incomplete: a line longer than the line limit is cut short there, and
// what was typed was still UTF-8.
bool is_utf8_up_to_its_end(std::string_view text) {
    first_break found = find_first_break(text);
    if (found.at == text.size()) return true;
    return found.match.length > 0 && found.at + found.match.present == text.size();
}

// Walks text a character at a time for at most `columns` of them: the bytes
// they take and how many there were.
std::pair<std::size_t, std::size_t> cut_columns(std::string_view text, std::size_t columns) {
    std::size_t at = 0;
    std::size_t count = 0;
    while (at < text.size() && count < columns) {
        at += std::max<std::size_t>(utf8_sequence_at(text, at), 1);
        ++count;
    }
    return {at, count};
}

void append_hex(std::string& out, unsigned char byte) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

// The bidirectional control a UTF-8 sequence of `length` at text[at] is,
// if it is one: the embeddings and overrides U+202A to U+202E and the
// isolates U+2066 to U+2069, which would turn the text after them around
// on a screen.
std::optional<char32_t> bidirectional_control(std::string_view text, std::size_t at, std::size_t length) {
    if (length != 3 || static_cast<unsigned char>(text[at]) != 0xE2) return std::nullopt;
    const auto second = static_cast<unsigned char>(text[at + 1]);
    const auto third = static_cast<unsigned char>(text[at + 2]);
    const char32_t code = 0x2000 | char32_t(second & 0x3F) << 6 | char32_t(third & 0x3F);
    if ((code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069)) return code;
    return std::nullopt;
}

void append_code_point(std::string& out, char32_t code) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += "<U+";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(code >> shift) & 0xF];
    out += '>';
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return find_first_break(text).at == text.size(); }

std::size_t first_break_in_utf8(std::string_view text) { return find_first_break(text).at; }

std::string shown_safely(std::string_view stored) {
    std::string shown;
    shown.reserve(stored.size());
    for (std::size_t at = 0; at < stored.size();) {
        const auto byte = static_cast<unsigned char>(stored[at]);
        if (byte < 0x80) {
            if (byte == 0x7F) {
                shown += "^?";
            } else if (byte < 0x20 && byte != '\t') {
                shown += '^';
                shown += static_cast<char>(byte + 0x40);
            } else {
                shown += static_cast<char>(byte);
            }
            ++at;
            continue;
        }
        std::size_t length = utf8_sequence_at(stored, at);
        const bool c1_in_utf8 = length == 2 && byte == 0xC2 &&
                                static_cast<unsigned char>(stored[at + 1]) <= 0x9F;
        if (c1_in_utf8) {
            append_hex(shown, byte);
            append_hex(shown, static_cast<unsigned char>(stored[at + 1]));
        } else if (auto control = bidirectional_control(stored, at, length)) {
            append_code_point(shown, *control);
        } else if (length > 0) {
            shown.append(stored, at, length);
        } else if (byte <= 0x9F) {
            append_hex(shown, byte);  // a lone C1 control byte
            length = 1;
        } else {
            shown += static_cast<char>(byte);
            length = 1;
        }
        at += length;
    }
    return shown;
}

std::string quoted_safely(std::string_view stored) { return "\"" + shown_safely(stored) + "\""; }

std::string_view without_blanks_around(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string echoed(std::string_view given) {
    constexpr std::size_t longest = 60;
    const std::size_t kept = cut_columns(given, longest).first;
    std::string shown = shown_safely(given.substr(0, kept));
    if (kept < given.size()) shown += "...";
    return shown;
}

std::size_t text_columns(std::string_view text) { return cut_columns(text, SIZE_MAX).second; }

std::size_t cut_to_columns(std::string_view text, std::size_t columns) {
    return cut_columns(text, columns).first;
}

std::size_t cut_at_character(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    if (!is_utf8_up_to_its_end(text)) return limit;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}
