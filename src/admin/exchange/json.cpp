/*
 * Writes strings as JSON and parses lines that each hold one flat object of string values. The
 * writer copies runs of harmless bytes whole and breaks them only for an escape. The reader gives
 * each line a new object_parser, which walks the text once with a single position and stops at the
 * first problem. Each key or value is decoded into one shared string and then swapped into its
 * member, so buffers move between the two instead of being copied.
 */
#include "exchange/json.hpp"

#include <cstdint>
#include <cstdio>

#include "text.hpp"

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_escaped(std::string& out, unsigned code) {
    out += "\\u00";
    out += hex_digits[code >> 4];
    out += hex_digits[code & 0xF];
}

}  // namespace

void append_json_string(std::string& out, std::string_view utf8) {
    out += '"';
    std::size_t plain = 0;  // start of the run not yet appended
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const bool c1 = c == 0xC2 && i + 1 < utf8.size() &&
                        static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(utf8[i + 1]) <= 0x9F;
        if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7F && !c1) continue;
        out.append(utf8, plain, i - plain);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c1) {
                    // Steps over the second byte too, so that the next plain run starts after the
                    // whole character.
                    append_escaped(out, static_cast<unsigned char>(utf8[++i]));
                } else {
                    append_escaped(out, c);
                }
        }
        plain = i + 1;
    }
    // When the last character was escaped, plain equals the size and this appends nothing.
    out.append(utf8, plain);
    out += '"';
}

// One invalid sequence anywhere makes every byte from 0x80 up an escape, those of valid characters
// included: the bytes 63 E9 become c\xE9.
std::string utf8_or_escaped(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
            continue;
        }
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", byte);
        out += hex;
    }
    return out;
}

namespace {

// A recursive-descent reader of the one shape a line may have, filling the
// members of its reader: their strings are reused from line to line.
class object_parser {
public:
    object_parser(std::string_view text, std::size_t most, std::vector<json_member>& members, std::string& room)
        : text_(text), most_(most), members_(members), string_(room) {}

    std::optional<failure> parse() {
        auto problem = parse_members();
        // Drops members left from a longer line before. After a failure only the complete pairs
        // remain, as count_ grows only once a value is read.
        members_.resize(count_);
        return problem;
    }

private:
    std::optional<failure> parse_members() {
        skip_blanks();
        if (!take('{')) return failure("the line is not a JSON object");
        skip_blanks();
        if (!take('}')) {
            for (;;) {
                // Tested before the key is read, so with a limit of 2 the third key fails whatever
                // follows the comma.
                if (count_ == most_) return "the object has more than " + std::to_string(most_) + " keys";
                if (members_.size() == count_) members_.emplace_back();
                json_member& member = members_[count_];
                skip_blanks();
                // A comma leads back here and not to the test for '}', so a trailing comma as in
                // {"a":"b",} is refused.
                if (!peek('"')) return "a key is not a string" + after_last_key();
                // string() returns only the end of a sentence, such as "is not closed"; the caller
                // puts the subject before it.
                if (auto problem = string()) return "a key " + problem->sentence;
                // A key given twice is not noticed here: both members are kept, in order.
                member.key.swap(string_);
                skip_blanks();
                if (!take(':')) return "no ':' after key " + member.key;
                skip_blanks();
                if (!peek('"')) return "the value of key " + member.key + " is not a string";
                if (auto problem = string()) return "the value of key " + member.key + " " + problem->sentence;
                member.value.swap(string_);
                ++count_;
                skip_blanks();
                if (take('}')) break;
                if (!take(',')) return "no ',' or '}' after key " + member.key;
            }
        }
        skip_blanks();
        if (at_ < text_.size()) return failure("text after the object's closing '}'");
        return std::nullopt;
    }

    std::string after_last_key() const {
        return count_ == 0 ? "" : " (after key " + members_[count_ - 1].key + ")";
    }

    bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
    bool take(char c) {
        if (!peek(c)) return false;
        ++at_;
        return true;
    }
    void skip_blanks() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n')) {
            ++at_;
        }
    }

    std::optional<unsigned> hex4() {
        // at_ never passes the end of the text, so the subtraction cannot wrap.
        if (text_.size() - at_ < 4) return std::nullopt;
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text_[at_++];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
            else return std::nullopt;
        }
        return value;
    }

    // Takes no surrogates, which unicode_escape() refuses or joins first. U+00E9 becomes C3 A9:
    // 0xC0 | 3, then 0x80 | 0x29.
    void append_utf8(char32_t code) {
        std::string& out = string_;
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // \uXXXX, with a surrogate pair taken together, onto the string.
    std::optional<failure> unicode_escape() {
        auto high = hex4();
        if (!high) return failure("has a malformed \\u escape");
        char32_t code = *high;
        if (code >= 0xDC00 && code <= 0xDFFF) return failure("has a lone surrogate escape");
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (!take('\\') || !take('u')) return failure("has a lone surrogate escape");
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return failure("has a lone surrogate escape");
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(code);
        return std::nullopt;
    }

    // A string starting at the opening quote, into string_.
    std::optional<failure> string() {
        ++at_;
        std::string& out = string_;
        out.clear();
        for (;;) {
            std::size_t plain = at_;
            // The cast matters where char is signed: bytes from 0x80 up would be negative and pass
            // for control characters.
            while (at_ < text_.size() && text_[at_] != '"' && text_[at_] != '\\' &&
                   static_cast<unsigned char>(text_[at_]) >= 0x20) {
                ++at_;
            }
            out.append(text_, plain, at_ - plain);
            if (at_ >= text_.size()) return failure("is not closed");
            const char c = text_[at_++];
            if (c == '"') break;
            if (c != '\\') return failure("holds a raw control character");
            if (at_ >= text_.size()) return failure("is not closed");
            switch (text_[at_++]) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u':
                    if (auto problem = unicode_escape()) return problem;
                    break;
                default: return failure("has an unknown escape");
            }
        }
        // Raw bytes were copied unchecked, so the finished string is checked once as a whole.
        if (!is_valid_utf8(out)) return failure("is not valid UTF-8");
        return std::nullopt;
    }

    std::string_view text_;
    std::size_t most_;
    std::vector<json_member>& members_;
    std::size_t count_ = 0;
    std::size_t at_ = 0;
    // The string being read; swapped into its member once read, so that
    // the member's old string is the next one's room.
    std::string& string_;
};

}  // namespace

// Position and count start at zero with each parser, while members_ and room_ outlive it and keep
// their storage for the next line.
std::optional<failure> json_object_reader::read(std::string_view line) {
    return object_parser(line, most_, members_, room_).parse();
}
