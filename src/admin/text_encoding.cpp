#include "text_encoding.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

const iconv_t no_conversion = reinterpret_cast<iconv_t>(-1);

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Runs of ASCII, eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t eight;
            std::memcpy(&eight, p, 8);
            if (eight & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p == end) break;
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t length;
        char32_t least;  // the smallest code point of that length: no overlong forms
        char32_t code;
        if ((c & 0xE0) == 0xC0) {
            length = 2, least = 0x80, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, least = 0x800, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, least = 0x10000, code = c & 0x07;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < length) return false;
        for (std::size_t i = 1; i < length; ++i) {
            if (!is_continuation(p[i])) return false;
            code = (code << 6) | (p[i] & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        p += length;
    }
    return true;
}

std::optional<text_converter> text_converter::open(std::string_view encoding, direction way) {
    if (encoding.empty() || encoding.find('/') != std::string_view::npos) return std::nullopt;
    std::string name(encoding);
    iconv_t cd = way == direction::to_utf8 ? iconv_open("UTF-8", name.c_str())
                                           : iconv_open(name.c_str(), "UTF-8");
    if (cd == no_conversion) return std::nullopt;
    text_converter converter(cd, std::move(name), false);
    // Most 8-bit encodings leave printable ASCII as it is; those that do
    // (everything but the EBCDIC family) need iconv only for other text.
    std::string ascii;
    for (char c = ' '; c <= '~'; ++c) ascii += c;
    std::string converted;
    converter.ascii_kept_ = converter.convert_with_iconv(ascii, converted) && converted == ascii;
    return converter;
}

text_converter::text_converter(text_converter&& other) noexcept
    : cd_(std::exchange(other.cd_, no_conversion)),
      encoding_(std::move(other.encoding_)),
      ascii_kept_(other.ascii_kept_) {}

text_converter::~text_converter() {
    if (cd_ != no_conversion) iconv_close(cd_);
}

bool text_converter::convert(std::string_view text, std::string& out) {
    if (ascii_kept_ && is_ascii(text)) {
        out.assign(text);
        return true;
    }
    return convert_with_iconv(text, out);
}

bool text_converter::convert_with_iconv(std::string_view text, std::string& out) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // a fresh start for every text
    out.resize(text.size() * 4 + 16);
    char* in = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    std::size_t done = 0;
    // The text, then the end of input (an encoding with shift states may
    // have to return to its initial state).
    for (bool flushed = false; !flushed;) {
        char* to = out.data() + done;
        std::size_t out_left = out.size() - done;
        const bool flushing = in_left == 0;
        std::size_t result = flushing ? iconv(cd_, nullptr, nullptr, &to, &out_left)
                                      : iconv(cd_, &in, &in_left, &to, &out_left);
        done = out.size() - out_left;
        if (result == static_cast<std::size_t>(-1)) {
            if (errno != E2BIG) return false;  // EILSEQ or EINVAL: not convertible
            out.resize(out.size() * 2);
            continue;
        }
        // A count above zero is of characters converted only approximately.
        if (result > 0) return false;
        flushed = flushing;
    }
    out.resize(done);
    return true;
}
