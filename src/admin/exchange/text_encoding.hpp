// Text as the register stores it (8-bit bytes) and as the formats it
// exchanges want it (UTF-8), converted through the C library's iconv.
// Whether text is UTF-8 at all is text.hpp's.
#pragma once

#include <iconv.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

// One conversion between UTF-8 and the encoding a register was written in.
class text_converter {
public:
    enum class direction { to_utf8, from_utf8 };

    // Nothing when iconv does not know the encoding. A name with a '/' (an
    // iconv suffix such as //TRANSLIT, which would change text) is refused.
    static std::optional<text_converter> open(std::string_view encoding, direction way);

    text_converter(text_converter&& other) noexcept;
    text_converter& operator=(text_converter&&) = delete;
    text_converter(const text_converter&) = delete;
    ~text_converter();

    const std::string& encoding() const { return encoding_; }

    // Converts all of text into `out` (replaced). False when text holds a
    // sequence that is not valid in the source encoding or a character the
    // target encoding cannot hold; `out` is unspecified then.
    bool convert(std::string_view text, std::string& out);

private:
    text_converter(iconv_t cd, std::string encoding, bool ascii_kept)
        : cd_(cd), encoding_(std::move(encoding)), ascii_kept_(ascii_kept) {}
    bool convert_with_iconv(std::string_view text, std::string& out);

    iconv_t cd_;
    std::string encoding_;
    bool ascii_kept_;  // ASCII text comes out as it went in: no iconv call needed
};

// A file written in some encoding, turned into UTF-8 piece by piece as it
// is read: a character cut between two pieces is completed by the next.
class stream_decoder {
public:
    // Nothing when iconv does not know the encoding (or the name has a '/').
    static std::optional<stream_decoder> open(std::string_view encoding);

    stream_decoder(stream_decoder&& other) noexcept;
    stream_decoder& operator=(stream_decoder&&) = delete;
    stream_decoder(const stream_decoder&) = delete;
    ~stream_decoder();

    const std::string& encoding() const { return encoding_; }

    enum class stop { input_used, output_full, character_cut, invalid };
    struct step {
        std::size_t used = 0;     // bytes of the input taken
        std::size_t written = 0;  // bytes of UTF-8 written
        stop why = stop::input_used;
    };
    // Decodes from `in` into `out` (at most out_size bytes) as much as
    // forms whole characters. At the input's end (`at_end`) a character
    // left incomplete is invalid.
    step decode(std::string_view in, char* out, std::size_t out_size, bool at_end);

private:
    stream_decoder(iconv_t cd, std::string encoding) : cd_(cd), encoding_(std::move(encoding)) {}
    iconv_t cd_;
    std::string encoding_;
};

// The converter an encoding option names (--encoding ENC), none when no
// encoding is given; and the decoder of a file's encoding
// (--input-encoding). For an encoding iconv does not know (or that is
// refused), the failure is the one sentence that says so, a usage error.
result<std::optional<text_converter>> converter_named(std::string_view encoding, text_converter::direction way);
result<std::optional<stream_decoder>> decoder_named(std::string_view encoding);
