#include "search/find_scan.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <type_traits>

#include "text.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr char ascii_lower(char c) { return record_detail::ascii_lower(c); }

constexpr bool is_ascii_letter(char c) { return ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z'; }

// What a byte is or-ed with before it is compared with a probe byte.
char fold_for(char probe) { return is_ascii_letter(probe) ? 0x20 : 0; }

// Calls hit() for the places among `hits` (a bit per place from `at`) and
// returns where the scan goes on: `at + lanes`, or further on when a hit
// skips past it.
inline std::size_t take_hits(std::uint32_t hits, std::size_t at, std::size_t lanes,
                             hit_handler& handler) {
    while (hits != 0) {
        const std::size_t place = at + static_cast<std::size_t>(__builtin_ctz(hits));
        hits &= hits - 1;
        const std::size_t resume = handler.hit(place);
        if (resume >= at + lanes) return resume;
        if (resume > place + 1) hits &= ~std::uint32_t{0} << (resume - at);
    }
    return at + lanes;
}

// What a block scan looks for, fixed for the whole scan so that each kind
// has a loop of its own: the probe pair, bytes past ASCII, or both.
enum class looking_for { pairs, past_ascii, both };

looking_for kind_of(const probe_pair& p) {
    if (!p.past_ascii) return looking_for::pairs;
    return p.pair ? looking_for::both : looking_for::past_ascii;
}

// scan(kind) with the probes' kind as a constant of its type.
template <typename Scan>
std::size_t by_kind(const probe_pair& p, Scan scan) {
    using enum looking_for;
    switch (kind_of(p)) {
        case pairs: return scan(std::integral_constant<looking_for, pairs>{});
        case past_ascii: return scan(std::integral_constant<looking_for, past_ascii>{});
        case both: break;
    }
    return scan(std::integral_constant<looking_for, both>{});
}

#if defined(__x86_64__)
// Sixteen places at a time (SSE2, on every x86-64 processor). The inner
// loop runs to the next block with a hit and calls nothing, so that its
// constants stay in registers.
template <looking_for what>
std::size_t scan_16(const char* bytes, std::size_t size, const probe_pair& p, hit_handler& handler) {
    const __m128i fold1 = _mm_set1_epi8(fold_for(p.first)), value1 = _mm_set1_epi8(p.first);
    const __m128i fold2 = _mm_set1_epi8(fold_for(p.second)), value2 = _mm_set1_epi8(p.second);
    const __m128i past_ascii = _mm_set1_epi8(char(0x80));
    std::size_t at = 0;
    for (;;) {
        std::uint32_t hits = 0;
        for (; at + 16 + p.second_at <= size; at += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
            __m128i hit = _mm_and_si128(a, past_ascii);
            if constexpr (what != looking_for::past_ascii) {
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at + p.second_at));
                const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, fold1), value1),
                                                   _mm_cmpeq_epi8(_mm_or_si128(b, fold2), value2));
                hit = what == looking_for::pairs ? both : _mm_or_si128(both, hit);
            }
            hits = static_cast<std::uint32_t>(_mm_movemask_epi8(hit));
            if (hits != 0) break;
        }
        if (hits == 0) return at;
        at = take_hits(hits, at, 16, handler);
    }
}

// Thirty-two places at a time, where the processor has AVX2.
template <looking_for what>
__attribute__((target("avx2"))) std::size_t scan_32(const char* bytes, std::size_t size,
                                                    const probe_pair& p, hit_handler& handler) {
    const __m256i fold1 = _mm256_set1_epi8(fold_for(p.first)), value1 = _mm256_set1_epi8(p.first);
    const __m256i fold2 = _mm256_set1_epi8(fold_for(p.second)), value2 = _mm256_set1_epi8(p.second);
    const __m256i past_ascii = _mm256_set1_epi8(char(0x80));
    std::size_t at = 0;
    for (;;) {
        std::uint32_t hits = 0;
        for (; at + 32 + p.second_at <= size; at += 32) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + at));
            __m256i hit = _mm256_and_si256(a, past_ascii);
            if constexpr (what != looking_for::past_ascii) {
                const __m256i b =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + at + p.second_at));
                const __m256i both = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, fold1), value1),
                                                      _mm256_cmpeq_epi8(_mm256_or_si256(b, fold2), value2));
                hit = what == looking_for::pairs ? both : _mm256_or_si256(both, hit);
            }
            hits = static_cast<std::uint32_t>(_mm256_movemask_epi8(hit));
            if (hits != 0) break;
        }
        if (hits == 0) return at;
        at = take_hits(hits, at, 32, handler);
    }
}

#endif

}  // namespace

std::size_t scan_blocks(const char* bytes, std::size_t size, const probe_pair& probes,
                        hit_handler& handler, block_width width) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (width == block_width::widest && avx2) {
        return by_kind(probes, [&](auto kind) { return scan_32<kind.value>(bytes, size, probes, handler); });
    }
    if (width != block_width::none) {
        return by_kind(probes, [&](auto kind) { return scan_16<kind.value>(bytes, size, probes, handler); });
    }
#else
    (void)bytes, (void)size, (void)probes, (void)handler, (void)width;
#endif
    return 0;
}

namespace {

// Letters that Unicode gives no decomposition, folded (after case folding)
// to the ASCII letters a person types for them: "soren" finds Søren,
// "malgorzata" Małgorzata. (ß already folds to "ss".)
std::optional<std::string_view> as_typed(utf8proc_int32_t folded) {
    switch (folded) {
        case 0x00F8: return "o";   // ø
        case 0x0142: return "l";   // ł
        case 0x00F0: return "d";   // ð
        case 0x00FE: return "th";  // þ
        case 0x00E6: return "ae";  // æ
        case 0x0153: return "oe";  // œ
        default: return std::nullopt;
    }
}

}  // namespace

void fold_text(std::string_view text, std::string& out) {
    out.clear();
    if (!is_valid_utf8(text)) {
        for (char c : text) out += ascii_lower(c);
        return;
    }
    constexpr auto options =
        static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_DECOMPOSE | UTF8PROC_STRIPMARK);
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    for (std::size_t at = 0; at < text.size();) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            out += ascii_lower(text[at++]);
            continue;
        }
        utf8proc_int32_t code = 0;
        const utf8proc_ssize_t length =
            utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &code);
        if (length <= 0) {  // never for valid UTF-8; kept as it is
            out += text[at++];
            continue;
        }
        at += static_cast<std::size_t>(length);
        // A character folds to a few at most (U+0390 to three).
        utf8proc_int32_t folded[8];
        int boundary = 0;
        const utf8proc_ssize_t count = utf8proc_decompose_char(code, folded, std::size(folded), options, &boundary);
        for (utf8proc_ssize_t i = 0; i < count && i < static_cast<utf8proc_ssize_t>(std::size(folded)); ++i) {
            if (auto letters = as_typed(folded[i])) {
                out += *letters;
                continue;
            }
            utf8proc_uint8_t encoded[4];
            out.append(reinterpret_cast<const char*>(encoded),
                       static_cast<std::size_t>(utf8proc_encode_char(folded[i], encoded)));
        }
    }
}

text_finder::text_finder(std::string_view text, std::optional<std::size_t> field, match how)
    : unicode_(is_valid_utf8(text)), whole_field_(how == match::whole_field), field_(field) {
    fold_text(text, text_);
    bytewise_ = !unicode_ || std::all_of(text_.begin(), text_.end(),
                                         [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool text_finder::field_holds_text(const char* start, const stored_field& f) const {
    fold_text(std::string_view(start, strnlen(start, f.width)), folded_field_);
    return whole_field_ ? folded_field_ == text_ : folded_field_.find(text_) != std::string::npos;
}

bool text_finder::record_holds_text(const rcrd& r) const {
    const char* bytes = reinterpret_cast<const char*>(&r);
    for (std::size_t f = 0; f < record_fields.size(); ++f) {
        if (field_ && f != *field_) continue;
        if (field_holds_text(bytes + record_fields[f].offset, record_fields[f])) return true;
    }
    return false;
}
