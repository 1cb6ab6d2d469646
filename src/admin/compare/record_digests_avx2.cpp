// record_digests.hpp with AVX2: this file alone is built with -mavx2
// (cmake/sources.cmake), and its functions are called only where the
// processor has it.
#include "compare/record_digests.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace record_digest_detail {

std::uint64_t digest_avx2(const rcrd& r) { return XXH3_64bits(&r, record_size); }

void digests_avx2(std::span<const rcrd> run, std::uint64_t* digests) {
    for (const rcrd& r : run) *digests++ = XXH3_64bits(&r, record_size);
}

}  // namespace record_digest_detail
