#include "compare/record_digests.hpp"

// XXH3 inlined from xxHash's header (Debian's libxxhash-dev): no library
// to link. This file is built for the processors every x86-64 has (SSE2).
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

#if defined(__x86_64__)
const bool has_avx2 = __builtin_cpu_supports("avx2");
#else
constexpr bool has_avx2 = false;
#endif

}  // namespace

std::uint64_t record_digest(const rcrd& r) {
    if (has_avx2) return record_digest_detail::digest_avx2(r);
    return XXH3_64bits(&r, record_size);
}

void record_digests(std::span<const rcrd> run, std::uint64_t* digests) {
    if (has_avx2) return record_digest_detail::digests_avx2(run, digests);
    for (const rcrd& r : run) *digests++ = XXH3_64bits(&r, record_size);
}
