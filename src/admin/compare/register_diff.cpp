#include "compare/register_diff.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "base/huge_page_array.hpp"
#include "base/progress.hpp"
#include "compare/record_digests.hpp"
#include "ids/id_key.hpp"
#include "side_by_side.hpp"

std::bitset<record_field_count> differing_fields(const rcrd& a, const rcrd& b) {
    std::bitset<record_field_count> fields;
    for (std::size_t i = 0; i < record_field_count; ++i) {
        if (field_text(a, record_fields[i]) != field_text(b, record_fields[i])) fields.set(i);
    }
    return fields;
}

namespace {

std::uint64_t digest_of(const rcrd& r) { return record_digest(r); }

// Reads record `number` (from 1) of the part of a file starting at `from`.
std::optional<io_error> read_record(const unique_file& file, off_t from, std::uint64_t number, rcrd& r) {
    const off_t offset = from + static_cast<off_t>((number - 1) * record_size);
    for (;;) {
        const ssize_t n = sys.pread(file.fd(), &r, record_size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n == static_cast<ssize_t>(record_size)) return std::nullopt;
        return io_error{file.name(), "read", n < 0 ? errno : EIO};
    }
}

// Asks for the cache line at `address` ahead of its use.
inline void fetch_early(const void* address) {
#if defined(__x86_64__)
    // The builtin's prefetch is dropped by the compiler here; the
    // instruction itself is not.
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#else
    __builtin_prefetch(address);
#endif
}

}  // namespace

// ---------------------------------------------------------------------------
// The index of OLD

// Per OLD record: its ID, its image's digest, the next OLD record of the
// same ID, and whether a NEW record has been matched with it. Per ID, in an
// open-addressing table: its first OLD record, the first not yet matched
// (the cursor), and how many NEW records of it found none.
class register_diff::id_index {
public:
    explicit id_index(std::uint64_t records)
        : entries_(new entry[records]),
          occurrence_(new std::uint32_t[records]),
          slot_count_(records + records / 2 + 16),
          slots_(new slot[slot_count_]()) {}

    void add(std::uint32_t i, const rcrd& r) {
        const id_key key = key_of(r);
        entry& e = entries_[i];
        e = {digest_of(r), key.low, key.high, false, 0};
        slot& s = find(key);
        if (s.first == 0) {
            s = {i + 1, i + 1, 0};
            occurrence_[i] = 1;
            return;
        }
        // While OLD is read, the cursor holds the last record of the ID.
        entries_[s.cursor - 1].next = i + 1;
        occurrence_[i] = occurrence_[s.cursor - 1] + 1;
        s.cursor = i + 1;
    }

    // Once OLD is read: every cursor back at its ID's first record.
    void rewind() {
        for (std::size_t i = 0; i < slot_count_; ++i) slots_[i].cursor = slots_[i].first;
    }

    struct match {
        std::int64_t old_index = -1;  // -1: none, the record is added
        std::uint32_t occurrence = 0;
    };

    // The OLD record a NEW record is matched with: `expected` (the record
    // after the last one matched) when it is its ID's first and still
    // free, as it is wherever the registers run alike; else its ID's
    // cursor.
    match match_new(const rcrd& r, std::uint64_t expected, std::uint64_t records) {
        const id_key key = key_of(r);
        if (expected < records) {
            entry& e = entries_[expected];
            if (!e.matched && occurrence_[expected] == 1 && e.id_low == key.low && e.id_high == key.high) {
                e.matched = true;
                return {static_cast<std::int64_t>(expected), 1};
            }
        }
        slot& s = find(key);
        if (s.first == 0) return {-1, added_elsewhere(key)};
        while (s.cursor != 0 && entries_[s.cursor - 1].matched) s.cursor = entries_[s.cursor - 1].next;
        if (s.cursor == 0) {
            // Every OLD record of the ID is matched: this one is added, after them.
            if (s.added == 0) s.added = occurrence_[last_of(s) - 1];
            return {-1, ++s.added};
        }
        const std::uint32_t i = s.cursor - 1;
        entries_[i].matched = true;
        s.cursor = entries_[i].next;
        return {static_cast<std::int64_t>(i), occurrence_[i]};
    }

    std::uint64_t digest(std::uint64_t i) const { return entries_[i].digest; }
    bool matched(std::uint64_t i) const { return entries_[i].matched; }
    std::uint32_t occurrence(std::uint64_t i) const { return occurrence_[i]; }

private:
    struct entry {
        std::uint64_t digest;
        std::uint64_t id_low;
        std::uint16_t id_high;
        bool matched;
        std::uint32_t next;  // index + 1; 0: none
    };
    static_assert(sizeof(entry) == 24);

    struct slot {
        std::uint32_t first;   // index + 1; 0: an empty slot
        std::uint32_t cursor;  // index + 1; 0: every record of the ID matched
        std::uint32_t added;   // the occurrence of the last added record of the ID; 0: none yet
    };

    slot& find(const id_key& key) {
        // The hash's high bits pick the slot: no power-of-two size needed.
        std::size_t at = static_cast<std::size_t>((static_cast<unsigned __int128>(hash_of(key)) * slot_count_) >> 64);
        for (;;) {
            slot& s = slots_[at];
            if (s.first == 0) return s;
            const entry& e = entries_[s.first - 1];
            if (e.id_low == key.low && e.id_high == key.high) return s;
            if (++at == slot_count_) at = 0;
        }
    }

    std::uint32_t last_of(const slot& s) const {
        std::uint32_t last = s.first;
        while (entries_[last - 1].next != 0) last = entries_[last - 1].next;
        return last;
    }

    // A NEW record of an ID that OLD does not hold: its occurrence in NEW.
    std::uint32_t added_elsewhere(const id_key& key) {
        if (!new_only_) new_only_ = std::make_unique<new_only_counts>();
        return ++(*new_only_)[key];
    }

    std::unique_ptr<entry[]> entries_;
    std::unique_ptr<std::uint32_t[]> occurrence_;
    std::size_t slot_count_;
    std::unique_ptr<slot[]> slots_;
    // Made only when NEW holds an ID that OLD does not.
    using new_only_counts = std::unordered_map<id_key, std::uint32_t, id_key_hash>;
    std::unique_ptr<new_only_counts> new_only_;
};

// ---------------------------------------------------------------------------
// The common start

// How many records of each ID the registers' common start holds: the run
// of records from the first on where both hold the same IDs in the same
// order. There the k-th record of an ID in OLD lies where its k-th in NEW
// does, so they are matched by place, with no index. The table is filled
// a run ahead of its use, so that its slots are fetched from memory while
// the records before are compared.
class register_diff::start_counts {
public:
    explicit start_counts(std::uint64_t records)
        : slot_count_(records + records / 2 + 16), slots_(slot_count_) {}

    // Counts a record of `key`; returns its occurrence.
    std::uint32_t count(const id_key& key) {
        slot& s = find(key);
        if (s.occurrences == 0) {
            s.id_low = key.low;
            s.id_high = key.high;
        }
        return ++s.occurrences;
    }
    std::uint32_t occurrences(const id_key& key) { return find(key).occurrences; }
    void prefetch(const id_key& key) const { fetch_early(&slots_[home_of(key)]); }

private:
    struct slot {
        std::uint64_t id_low;
        std::uint16_t id_high;
        std::uint32_t occurrences;  // 0: an empty slot
    };
    static_assert(sizeof(slot) == 16, "four slots to a cache line");

    std::size_t home_of(const id_key& key) const {
        // The hash's high bits pick the slot: no power-of-two size needed.
        return static_cast<std::size_t>((static_cast<unsigned __int128>(hash_of(key)) * slot_count_) >> 64);
    }

    slot& find(const id_key& key) {
        for (std::size_t at = home_of(key);;) {
            slot& s = slots_[at];
            if (s.occurrences == 0 || (s.id_low == key.low && s.id_high == key.high)) return s;
            if (++at == slot_count_) at = 0;
        }
    }

    std::size_t slot_count_;
    huge_page_array<slot> slots_;
};


// ---------------------------------------------------------------------------
// Registers that run alike from end to end, compared in parts

// Where two registers of as many records hold the same IDs in the same
// order throughout (a register and its copy with some records edited),
// every record is matched by place. Such registers are compared in parts
// side by side (storage.hpp's pass_plan), each part reading its stretch of both
// files; a part that meets two IDs that differ tells the others to stop,
// and the walk is done again in one thread as below. A part notes each
// changed record, with both images as far as a bound on memory allows
// (the rest are read again), and the 32 low bits of every record's ID
// hash, so that the occurrence of each changed record's ID can be
// counted afterwards without reading the registers again: only records
// whose hashes equal a changed record's are looked at.
namespace {

struct found_change {
    std::uint32_t index;  // from 0
    std::bitset<record_field_count> fields;
    id_key key;
};

struct part_changes {
    std::vector<found_change> changes;
    std::vector<rcrd> old_images;  // of the first changes
    std::vector<rcrd> new_images;
    std::vector<std::uint32_t> alike;  // records whose hashes are a changed record's
    bool ids_differ = false;
    std::optional<io_error> error;
};

std::uint32_t short_hash(const id_key& key) { return static_cast<std::uint32_t>(hash_of(key)); }

}  // namespace

std::optional<io_error> register_diff::run_in_parts(const visitor& take, bool& done) {
    const std::uint64_t records = old_records_;
    const pass_plan plan = pass_plan::for_records(records);
    const auto whole_bytes = static_cast<off_t>(records * record_size);
    // Both images of a change take two records' room: as many are kept as
    // the table of a walk in one thread would take (16 bytes a record).
    const std::size_t kept_per_part = std::max<std::size_t>(records * 16 / (2 * record_size) / plan.parts, 64);
    huge_page_array<std::uint32_t> hashes(records, pages::small);
    std::vector<part_changes> parts(plan.parts);
    std::atomic<bool> ids_differ{false};

    side_by_side(plan.parts, [&](std::size_t part) {
        part_changes& found = parts[part];
        const off_t from = plan.part_start(part);
        const off_t to = plan.part_end(part, whole_bytes);
        record_scanner old_scan(old_file_, old_from_ + from, old_from_ + to);
        record_scanner new_scan(new_file_, new_from_ + from, new_from_ + to);
        auto index = static_cast<std::uint32_t>(static_cast<std::uint64_t>(from) / record_size);
        std::span<const rcrd> old_run;
        std::span<const rcrd> new_run;
        while (!ids_differ.load(std::memory_order_relaxed)) {
            if (old_run.empty()) old_run = old_scan.next_run();
            if (new_run.empty()) new_run = new_scan.next_run();
            if (old_run.empty() || new_run.empty()) break;
            const std::size_t n = std::min(old_run.size(), new_run.size());
            for (std::size_t i = 0; i < n; ++i, ++index) {
                const rcrd& o = old_run[i];
                const rcrd& r = new_run[i];
                const id_key key = key_of(o);
                if (!(key == key_of(r))) {
                    found.ids_differ = true;
                    ids_differ.store(true);
                    return;
                }
                hashes[index] = short_hash(key);
                if (std::memcmp(&o, &r, record_size) == 0) continue;
                const auto fields = differing_fields(o, r);
                if (fields.none() && !rules_.every_byte) continue;  // only bytes after a NUL differ
                found.changes.push_back({index, fields, key});
                if (found.old_images.size() < kept_per_part) {
                    found.old_images.push_back(o);
                    found.new_images.push_back(r);
                }
            }
            old_run = old_run.subspan(n);
            new_run = new_run.subspan(n);
        }
        if (old_scan.error()) {
            found.error = old_scan.error();
        } else if (new_scan.error()) {
            found.error = new_scan.error();
        } else if (!ids_differ.load() && (old_scan.whole_length() != old_from_ + to ||
                                          new_scan.whole_length() != new_from_ + to)) {
            // The snapshots' locks keep both files whole: an early end is a fault.
            found.error = io_error{(old_scan.whole_length() != old_from_ + to ? old_file_ : new_file_).name(),
                                   "read", EIO};
        }
    });
    if (ids_differ.load()) return std::nullopt;  // not done: walked again in one thread
    progress_count(2 * records);  // of both registers, once they are known to be compared here

    // The changed records' IDs, and every record whose hash is one of
    // theirs, in record order: the occurrences of those IDs.
    std::vector<std::uint64_t> changed_hashes;
    for (const part_changes& p : parts) {
        for (const found_change& c : p.changes) changed_hashes.push_back(short_hash(c.key));
    }
    std::sort(changed_hashes.begin(), changed_hashes.end());
    changed_hashes.erase(std::unique(changed_hashes.begin(), changed_hashes.end()), changed_hashes.end());
    if (!changed_hashes.empty()) {
        // A bit per hash value below a mask, some 64 bits a changed record
        // (kept within the processor's cache), spares most records the
        // search of the sorted hashes.
        const auto bits = std::clamp<std::size_t>(std::bit_width(changed_hashes.size() * 64), 16, 26);
        const std::uint32_t mask = (std::uint32_t{1} << bits) - 1;
        std::vector<std::uint64_t> filter((mask >> 6) + 1);
        for (std::uint64_t h : changed_hashes) filter[(h & mask) >> 6] |= std::uint64_t{1} << (h & 63);
        side_by_side(plan.parts, [&](std::size_t part) {
            const auto first = static_cast<std::uint32_t>(plan.part_start(part) / static_cast<off_t>(record_size));
            const auto last = static_cast<std::uint32_t>(plan.part_end(part, whole_bytes) / static_cast<off_t>(record_size));
            for (std::uint32_t i = first; i < last; ++i) {
                const std::uint32_t h = hashes[i];
                if ((filter[(h & mask) >> 6] >> (h & 63) & 1) == 0) continue;
                if (std::binary_search(changed_hashes.begin(), changed_hashes.end(), h)) {
                    parts[part].alike.push_back(i);
                }
            }
        });
    }
    std::unordered_map<id_key, std::vector<std::uint32_t>, id_key_hash> places_of;
    for (const part_changes& p : parts) {
        for (const found_change& c : p.changes) places_of.try_emplace(c.key);
    }
    rcrd image;
    for (const part_changes& p : parts) {
        for (std::uint32_t i : p.alike) {
            if (auto failed = read_record(old_file_, old_from_, i + std::uint64_t{1}, image)) return failed;
            if (auto at = places_of.find(key_of(image)); at != places_of.end()) at->second.push_back(i);
        }
    }

    // The changes in record order.
    done = true;
    rcrd old_image;
    rcrd new_image;
    for (const part_changes& p : parts) {
        for (std::size_t k = 0; k < p.changes.size(); ++k) {
            const found_change& c = p.changes[k];
            const rcrd* o = &old_image;
            const rcrd* r = &new_image;
            if (k < p.old_images.size()) {
                o = &p.old_images[k];
                r = &p.new_images[k];
            } else {
                if (auto failed = read_record(old_file_, old_from_, c.index + std::uint64_t{1}, old_image)) return failed;
                if (auto failed = read_record(new_file_, new_from_, c.index + std::uint64_t{1}, new_image)) return failed;
            }
            const std::vector<std::uint32_t>& places = places_of[c.key];
            const auto occurrence =
                static_cast<std::uint32_t>(std::lower_bound(places.begin(), places.end(), c.index) - places.begin() + 1);
            ++counts_.changed;
            const std::uint64_t number = c.index + std::uint64_t{1};
            if (!take({change_kind::changed, stored_id(*r), occurrence, number, number, o, r, c.fields})) {
                return std::nullopt;
            }
        }
        if (p.error) return p.error;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------

register_diff::register_diff(const unique_file& old_file, off_t old_size, const unique_file& new_file,
                             off_t new_size)
    : register_diff({old_file, 0, old_size}, {new_file, 0, new_size}, {}) {}

register_diff::register_diff(register_part old_part, register_part new_part, diff_rules rules)
    : old_file_(old_part.file),
      new_file_(new_part.file),
      old_from_(old_part.from),
      new_from_(new_part.from),
      old_records_(static_cast<std::uint64_t>(std::max<off_t>(old_part.to - old_part.from, 0)) / record_size),
      new_records_(static_cast<std::uint64_t>(std::max<off_t>(new_part.to - new_part.from, 0)) / record_size),
      rules_(rules) {}

register_diff::~register_diff() = default;

std::optional<io_error> register_diff::run(const visitor& take) {
    if (old_records_ == new_records_ && pass_plan::for_records(old_records_).parts > 1) {
        bool done = false;
        if (auto failed = run_in_parts(take, done)) return failed;
        if (done) return std::nullopt;
    }
    start_counts start(std::min(old_records_, new_records_));
    std::uint64_t common = 0;
    bool go_on = true;
    if (auto failed = compare_common_start(start, common, go_on, take)) return failed;
    if (!go_on) return std::nullopt;
    return compare_the_rest(start, common, take);
}

std::optional<io_error> register_diff::compare_common_start(start_counts& start, std::uint64_t& common,
                                                            bool& go_on, const visitor& take) {
    const std::uint64_t most = std::min(old_records_, new_records_);
    record_scanner old_scan(old_file_, old_from_);
    record_scanner new_scan(new_file_, new_from_);
    std::span<const rcrd> old_run;
    std::span<const rcrd> new_run;
    constexpr std::size_t ahead = 48;
    while (common < most) {
        if (old_run.empty()) old_run = old_scan.next_run();
        if (new_run.empty()) new_run = new_scan.next_run();
        if (old_run.empty() || new_run.empty()) break;
        const std::size_t n = std::min<std::uint64_t>({old_run.size(), new_run.size(), most - common});
        for (std::size_t i = 0; i < std::min(n, ahead); ++i) start.prefetch(key_of(old_run[i]));
        std::size_t i = 0;
        for (; i < n; ++i) {
            const rcrd& o = old_run[i];
            const rcrd& r = new_run[i];
            const id_key key = key_of(o);
            if (!(key == key_of(r))) break;
            if (i + ahead < n) start.prefetch(key_of(old_run[i + ahead]));
            const std::uint32_t occurrence = start.count(key);
            if (std::memcmp(&o, &r, record_size) == 0) continue;
            const auto fields = differing_fields(o, r);
            if (fields.none() && !rules_.every_byte) continue;  // only bytes after a NUL differ
            ++counts_.changed;
            const std::uint64_t number = common + i + 1;
            if (!take({change_kind::changed, stored_id(r), occurrence, number, number, &o, &r, fields})) {
                go_on = false;
                return std::nullopt;
            }
        }
        common += i;
        progress_count(2 * i);  // of both registers
        if (i < n) break;
        old_run = old_run.subspan(n);
        new_run = new_run.subspan(n);
    }
    if (old_scan.error()) return old_scan.error();
    return new_scan.error();
}

std::optional<io_error> register_diff::compare_the_rest(start_counts& start, std::uint64_t common,
                                                        const visitor& take) {
    const std::uint64_t old_rest = old_records_ - common;
    const std::uint64_t new_rest = new_records_ - common;
    const off_t from = static_cast<off_t>(common * record_size);
    id_index old_index(old_rest);
    {
        record_scanner scan(old_file_, old_from_ + from);
        std::uint32_t i = 0;
        for (auto run = scan.next_run(); !run.empty() && i < old_rest; run = scan.next_run()) {
            progress_count(std::min<std::uint64_t>(run.size(), old_rest - i));
            for (const rcrd& r : run) {
                if (i == old_rest) break;
                old_index.add(i++, r);
            }
        }
        if (scan.error()) return scan.error();
    }
    old_index.rewind();

    // Record numbers and occurrences count from the registers' start.
    rcrd old_image;
    std::uint64_t expected = 0;
    std::uint64_t number = 0;
    // Under diff_rules::places: one past the OLD record matched last in
    // order (0: none yet).
    std::uint64_t in_order_up_to = 0;
    record_scanner scan(new_file_, new_from_ + from);
    for (auto run = scan.next_run(); !run.empty() && number < new_rest; run = scan.next_run()) {
        progress_count(std::min<std::uint64_t>(run.size(), new_rest - number));
        for (const rcrd& r : run) {
            if (number == new_rest) break;
            ++number;
            const auto found = old_index.match_new(r, expected, old_rest);
            const std::uint32_t occurrence = start.occurrences(key_of(r)) + found.occurrence;
            record_change change{change_kind::added, stored_id(r), occurrence, 0, common + number, nullptr, &r, {}};
            if (found.old_index >= 0) {
                const auto i = static_cast<std::uint64_t>(found.old_index);
                expected = i + 1;
                const bool moved = rules_.places && i < in_order_up_to;
                if (!moved) in_order_up_to = i + 1;
                const bool same_bytes = old_index.digest(i) == digest_of(r);
                if (same_bytes && !moved) continue;
                if (auto failed = read_record(old_file_, old_from_, common + i + 1, old_image)) return failed;
                if (!same_bytes) change.fields = differing_fields(old_image, r);
                const bool changed = change.fields.any() || (!same_bytes && rules_.every_byte);
                if (!changed && !moved) continue;  // only bytes after a NUL differ
                change.kind = changed ? change_kind::changed : change_kind::moved;
                change.moved = moved;
                change.old_record = common + i + 1;
                change.old_image = &old_image;
                ++(changed ? counts_.changed : counts_.moved);
            } else {
                ++counts_.added;
            }
            if (!take(change)) return std::nullopt;
        }
    }
    if (scan.error()) return scan.error();

    for (std::uint64_t i = 0; i < old_rest; ++i) {
        if (old_index.matched(i)) continue;
        if (auto failed = read_record(old_file_, old_from_, common + i + 1, old_image)) return failed;
        ++counts_.removed;
        const std::uint32_t occurrence = start.occurrences(key_of(old_image)) + old_index.occurrence(i);
        const record_change change{change_kind::removed, stored_id(old_image), occurrence, common + i + 1, 0,
                                   &old_image, nullptr, {}};
        if (!take(change)) return std::nullopt;
    }
    return std::nullopt;
}
