// Digests of whole record images: XXH3's 64 bits of the 386 bytes, the
// same value on every processor. Where the processor has AVX2 they are
// computed with it, faster than with SSE2 alone; the history's
// watcher digests every record of the register at each step, and the diff
// engine every record it indexes.
#pragma once

#include <cstdint>
#include <span>

#include "record.hpp"

std::uint64_t record_digest(const rcrd& r);
// The digest of each record of the run, into digests[0 .. run.size()).
void record_digests(std::span<const rcrd> run, std::uint64_t* digests);

namespace record_digest_detail {
// The same with AVX2 (record_digests_avx2.cpp, built for it).
std::uint64_t digest_avx2(const rcrd& r);
void digests_avx2(std::span<const rcrd> run, std::uint64_t* digests);
}  // namespace record_digest_detail
