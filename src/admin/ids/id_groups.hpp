// check's ID groups: the records of one pass whose IDs are equal ignoring
// the case of ASCII letters, found with eight bytes a record.
//
// During the pass each ID's folded form is hashed, and the hash and the
// record number go to a bucket chosen by the hash's top bits, as many
// buckets as keep each to about bucket_target entries (id_groups.cpp): a
// few streams of appends in order, which the processor writes about as
// fast as it reads. The pass may run in parts side by side, one a thread,
// each over its own stretch of records: every bucket then has a segment of
// its own for each part, so that no two threads write to one place. After
// the pass each bucket is put through a small table of its own, which
// stays in the processor's cache, giving the pairs of records whose hashes
// are equal (the buckets too shared out to threads); shared_groups() then
// compares their IDs, read back from the register, so that two different
// IDs of one hash are told apart.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/huge_page_array.hpp"
#include "ids/id_key.hpp"

// 32 bits of an ID's hash and its record number.
struct id_entry {
    std::uint32_t hash;
    std::uint32_t record;
};

// Room for the entries of every bucket, in one mapping of memory of its
// own, in small pages: the parts fill it side by side (huge_page_array.hpp).
using entry_arena = huge_page_array<id_entry>;

// Pairs (first record, later record) of records whose folded IDs hash
// alike.
using record_pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The IDs of a pass over `records` records, numbered below 2^32, in
// `parts` parts of at most `part_records` records each, in room for a
// quarter more than an even share in each bucket's segment (more go to the
// segment's overflow). Each part adds its records in order, and part p's
// records come before part p + 1's.
class id_collector {
public:
    explicit id_collector(std::size_t records) : id_collector(records, 1, records) {}
    id_collector(std::size_t records, std::size_t parts, std::size_t part_records);

    // An ID of the pass (not empty) and its record's number, from a part.
    void add(std::size_t part, const id_key& id, std::uint64_t record) {
        const std::uint64_t hash = hash_of(folded(id));
        const std::size_t bucket = bucket_bits_ == 0 ? 0 : hash >> (64 - bucket_bits_);
        const id_entry entry{static_cast<std::uint32_t>(hash), static_cast<std::uint32_t>(record)};
        const std::size_t segment = segment_of(bucket, part);
        std::size_t& filled = filled_[part * filled_stride_ + bucket];
        if (filled < room_) {
            arena_.data()[segment * room_ + filled++] = entry;
        } else {
            overflow_[segment].push_back(entry);  // only where many IDs hash alike
        }
    }
    void add(const id_key& id, std::uint64_t record) { add(0, id, record); }

    // Every later record paired with the first record of its bucket whose
    // 32 hash bits are the same, the buckets shared out to `threads`.
    record_pairs alike_pairs(std::size_t threads = 1) const;

private:
    std::size_t segment_of(std::size_t bucket, std::size_t part) const {
        return bucket * parts_ + part;
    }
    // A bucket's entries in record order, segment by segment, into a table.
    void pair_bucket(std::size_t bucket, std::vector<std::uint64_t>& table, record_pairs& pairs) const;

    unsigned bucket_bits_;
    std::size_t parts_;
    std::size_t room_;  // entries each segment holds in the arena
    entry_arena arena_;
    // Each part's fill counts, a cache line apart from the next part's.
    std::size_t filled_stride_;
    std::vector<std::size_t> filled_;
    std::vector<std::vector<id_entry>> overflow_;  // by segment
};

// A record whose ID another record's ID may equal, ignoring case: its
// number, its ID, and the number of the first record holding that folded
// form.
struct id_holder {
    std::uint64_t first;
    std::uint64_t record;
    id_key id;
};

// Records that share a folded ID: grouped, each group in record order, the
// groups in the order of their first records. `id_of(record)` reads a
// record's ID back.
template <typename IdOf>
std::vector<std::vector<id_holder>> shared_groups(record_pairs pairs, IdOf id_of) {
    std::sort(pairs.begin(), pairs.end());
    std::vector<std::vector<id_holder>> groups;
    for (std::size_t i = 0; i < pairs.size();) {
        const std::uint64_t first = pairs[i].first;
        std::vector<id_holder> holders{{first, first, id_of(first)}};
        for (; i < pairs.size() && pairs[i].first == first; ++i) {
            holders.push_back({first, pairs[i].second, id_of(pairs[i].second)});
        }
        // Equal hashes of different folded IDs are told apart here.
        while (!holders.empty()) {
            const id_key key = folded(holders.front().id);
            std::vector<id_holder> group;
            std::vector<id_holder> rest;
            for (const id_holder& h : holders) (folded(h.id) == key ? group : rest).push_back(h);
            if (group.size() > 1) groups.push_back(std::move(group));
            holders = std::move(rest);
        }
    }
    std::sort(groups.begin(), groups.end(),
              [](const auto& a, const auto& b) { return a.front().record < b.front().record; });
    return groups;
}
