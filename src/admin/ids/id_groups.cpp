#include "ids/id_groups.hpp"

#include <algorithm>
#include <bit>
#include <new>

#include "side_by_side.hpp"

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
// processor's cache. Each slot holds an entry's hash beside its record's
// number + 1 (0 for an empty slot), so that a probe is one load. 32 bits of
// the hash beside those that chose the bucket: two different IDs share
// them now and then, which the comparison of the IDs themselves sorts out.
void pair_alike(std::span<const id_entry> entries, std::vector<std::uint64_t>& table,
                record_pairs& pairs) {
    const std::size_t size = table.size();
    for (const id_entry& entry : entries) {
        for (std::size_t at = entry.hash & (size - 1);; at = (at + 1) & (size - 1)) {
            const std::uint64_t slot = table[at];
            if (slot == 0) {
                table[at] = std::uint64_t{entry.hash} << 32 | (std::uint64_t{entry.record} + 1);
                break;
            }
            if (slot >> 32 == entry.hash) {
                pairs.emplace_back((slot & 0xFFFFFFFF) - 1, entry.record);
                break;
            }
        }
    }
}

// A cache line of fill counts between two parts' counts.
constexpr std::size_t counts_apart = 64 / sizeof(std::size_t);

}  // namespace

id_collector::id_collector(std::size_t records, std::size_t parts, std::size_t part_records)
    : bucket_bits_(bucket_bits_for(records)),
      parts_(std::max<std::size_t>(parts, 1)),
      room_(room_for(part_records >> bucket_bits_)),
      arena_((room_ * parts_) << bucket_bits_, pages::small),
      filled_stride_((std::size_t{1} << bucket_bits_) + counts_apart),
      filled_(filled_stride_ * parts_, 0),
      overflow_(parts_ << bucket_bits_) {}

void id_collector::pair_bucket(std::size_t bucket, std::vector<std::uint64_t>& table,
                               record_pairs& pairs) const {
    std::size_t entries = 0;
    for (std::size_t part = 0; part < parts_; ++part) {
        entries += filled_[part * filled_stride_ + bucket] + overflow_[segment_of(bucket, part)].size();
    }
    table.assign(std::bit_ceil(entries * 2 + 2), 0);
    // In record order: part by part, each part's arena room, then its
    // overflow.
    for (std::size_t part = 0; part < parts_; ++part) {
        const std::size_t segment = segment_of(bucket, part);
        pair_alike({arena_.data() + segment * room_, filled_[part * filled_stride_ + bucket]},
                   table, pairs);
        pair_alike(overflow_[segment], table, pairs);
    }
}

record_pairs id_collector::alike_pairs(std::size_t threads) const {
    const std::size_t buckets = std::size_t{1} << bucket_bits_;
    threads = std::clamp<std::size_t>(threads, 1, buckets);
    std::vector<record_pairs> found(threads);
    side_by_side(threads, [&](std::size_t thread) {
        std::vector<std::uint64_t> table;
        for (std::size_t bucket = thread; bucket < buckets; bucket += threads) {
            pair_bucket(bucket, table, found[thread]);
        }
    });
    record_pairs pairs = std::move(found.front());
    for (std::size_t i = 1; i < found.size(); ++i) {
        pairs.insert(pairs.end(), found[i].begin(), found[i].end());
    }
    return pairs;
}
