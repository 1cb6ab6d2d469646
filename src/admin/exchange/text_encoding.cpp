#include "exchange/text_encoding.hpp"

#include <cerrno>
#include <utility>

#include "text.hpp"

namespace {

const iconv_t no_conversion = reinterpret_cast<iconv_t>(-1);

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

failure unknown_encoding(std::string_view encoding) {
    return "iconv knows no encoding \"" + echoed(encoding) + "\"";
}

}  // namespace

result<std::optional<text_converter>> converter_named(std::string_view encoding, text_converter::direction way) {
    if (encoding.empty()) return std::optional<text_converter>();
    auto converter = text_converter::open(encoding, way);
    if (!converter) return unknown_encoding(encoding);
    return converter;
}

result<std::optional<stream_decoder>> decoder_named(std::string_view encoding) {
    if (encoding.empty()) return std::optional<stream_decoder>();
    auto decoder = stream_decoder::open(encoding);
    if (!decoder) return unknown_encoding(encoding);
    return decoder;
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

std::optional<stream_decoder> stream_decoder::open(std::string_view encoding) {
    if (encoding.empty() || encoding.find('/') != std::string_view::npos) return std::nullopt;
    std::string name(encoding);
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == no_conversion) return std::nullopt;
    return stream_decoder(cd, std::move(name));
}

stream_decoder::stream_decoder(stream_decoder&& other) noexcept
    : cd_(std::exchange(other.cd_, no_conversion)), encoding_(std::move(other.encoding_)) {}

stream_decoder::~stream_decoder() {
    if (cd_ != no_conversion) iconv_close(cd_);
}

stream_decoder::step stream_decoder::decode(std::string_view in, char* out, std::size_t out_size, bool at_end) {
    char* from = const_cast<char*>(in.data());
    std::size_t in_left = in.size();
    char* to = out;
    std::size_t out_left = out_size;
    const std::size_t result = iconv(cd_, &from, &in_left, &to, &out_left);
    step done{in.size() - in_left, out_size - out_left};
    if (result != static_cast<std::size_t>(-1)) {
        // The end of the text: an encoding with shift states returns to
        // its initial state.
        if (at_end && iconv(cd_, nullptr, nullptr, &to, &out_left) != static_cast<std::size_t>(-1)) {
            done.written = out_size - out_left;
        }
        return done;
    }
    // EINVAL: a character cut short, completed by the next piece unless
    // there is none.
    if (errno == E2BIG) {
        done.why = stop::output_full;
    } else if (errno == EINVAL && !at_end) {
        done.why = stop::character_cut;
    } else {
        done.why = stop::invalid;
    }
    return done;
}
