#include "find_scan.hpp"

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

#if defined(__x86_64__)
// Sixteen places at a time (SSE2, on every x86-64 processor).
std::size_t scan_16(const char* bytes, std::size_t size, const probe_pair& p, hit_handler& handler) {
    const __m128i fold1 = _mm_set1_epi8(fold_for(p.first)), value1 = _mm_set1_epi8(p.first);
    const __m128i fold2 = _mm_set1_epi8(fold_for(p.second)), value2 = _mm_set1_epi8(p.second);
    std::size_t at = 0;
    while (at + 16 + p.second_at <= size) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at + p.second_at));
        const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, fold1), value1),
                                           _mm_cmpeq_epi8(_mm_or_si128(b, fold2), value2));
        at = take_hits(static_cast<std::uint32_t>(_mm_movemask_epi8(both)), at, 16, handler);
    }
    return at;
}

// Thirty-two places at a time, where the processor has AVX2.
__attribute__((target("avx2"))) std::size_t scan_32(const char* bytes, std::size_t size,
                                                    const probe_pair& p, hit_handler& handler) {
    const __m256i fold1 = _mm256_set1_epi8(fold_for(p.first)), value1 = _mm256_set1_epi8(p.first);
    const __m256i fold2 = _mm256_set1_epi8(fold_for(p.second)), value2 = _mm256_set1_epi8(p.second);
    std::size_t at = 0;
    while (at + 32 + p.second_at <= size) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + at));
        const __m256i b =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + at + p.second_at));
        const __m256i both = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, fold1), value1),
                                              _mm256_cmpeq_epi8(_mm256_or_si256(b, fold2), value2));
        at = take_hits(static_cast<std::uint32_t>(_mm256_movemask_epi8(both)), at, 32, handler);
    }
    return at;
}
#endif

}  // namespace

std::size_t scan_blocks(const char* bytes, std::size_t size, const probe_pair& probes,
                        hit_handler& handler, block_width width) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (width == block_width::widest && avx2) return scan_32(bytes, size, probes, handler);
    if (width != block_width::none) return scan_16(bytes, size, probes, handler);
#else
    (void)bytes, (void)size, (void)probes, (void)handler, (void)width;
#endif
    return 0;
}

text_finder::text_finder(std::string_view text, std::optional<std::size_t> field) : field_(field) {
    for (char c : text) text_ += ascii_lower(c);
}
