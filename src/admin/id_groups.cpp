#include "id_groups.hpp"

#include <bit>
#include <new>

// ---------------------------------------------------------------------------
// The collector

namespace {

constexpr std::size_t bucket_target = 16384;

unsigned bucket_bits_for(std::size_t records) {
    const std::size_t wanted = std::bit_ceil(std::max<std::size_t>(records / bucket_target, 1));
    return static_cast<unsigned>(std::countr_zero(std::min<std::size_t>(wanted, 4096)));
}

std::size_t room_for(std::size_t expected) { return expected + expected / 4 + 16; }

// A bucket's entries through a table of its own, which stays in the
// processor's cache. Each slot holds an entry's hash beside its index + 1
// (0 for an empty slot), so that a probe is one load. 32 bits of the hash
// beside those that chose the bucket: two different IDs share them now and
// then, which the comparison of the IDs themselves sorts out.
void pair_alike(std::span<const id_entry> bucket, std::vector<std::uint64_t>& table, record_pairs& pairs) {
    const std::size_t size = std::bit_ceil(bucket.size() * 2 + 2);
    table.assign(size, 0);
    for (std::size_t i = 0; i < bucket.size(); ++i) {
        const std::uint32_t hash = bucket[i].hash;
        for (std::size_t at = hash & (size - 1);; at = (at + 1) & (size - 1)) {
            const std::uint64_t slot = table[at];
            if (slot == 0) {
                table[at] = std::uint64_t{hash} << 32 | (i + 1);
                break;
            }
            if (slot >> 32 == hash) {
                pairs.emplace_back(bucket[(slot & 0xFFFFFFFF) - 1].record, bucket[i].record);
                break;
            }
        }
    }
}

}  // namespace

id_collector::id_collector(std::size_t records)
    : bucket_bits_(bucket_bits_for(records)),
      room_(room_for(records >> bucket_bits_)),
      arena_(room_ << bucket_bits_),
      filled_(std::size_t{1} << bucket_bits_, 0),
      overflow_(std::size_t{1} << bucket_bits_) {}

record_pairs id_collector::alike_pairs() const {
    record_pairs pairs;
    std::vector<std::uint64_t> table;
    std::vector<id_entry> joined;
    for (std::size_t bucket = 0; bucket < filled_.size(); ++bucket) {
        std::span<const id_entry> entries(arena_.data() + bucket * room_, filled_[bucket]);
        if (!overflow_[bucket].empty()) {
            joined.assign(entries.begin(), entries.end());
            joined.insert(joined.end(), overflow_[bucket].begin(), overflow_[bucket].end());
            entries = joined;
        }
        pair_alike(entries, table, pairs);
    }
    return pairs;
}
