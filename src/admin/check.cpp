// check: whether a register file is sound.
//
// One pass over a snapshot of `filename` looks at every field of every
// record for its NUL and at every ID; a table of the IDs finds those stored
// more than once. Problems are printed one a line on standard output, then
// a summary; the status is 1 when there is any problem.
#include <sys/mman.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "command.hpp"
#include "huge_page_array.hpp"
#include "id_key.hpp"
#include "register_check.hpp"
#include "console.hpp"
#include "record.hpp"

namespace {

std::string quoted_id(std::string_view stored) { return "\"" + shown_safely(stored) + "\""; }

// ---------------------------------------------------------------------------
// The ID table

// A record whose ID another record's ID may equal, ignoring case: its
// number, its ID, and the number of the first record holding that folded
// form.
struct id_holder {
    std::uint64_t first;
    std::uint64_t record;
    id_key id;
};

// 32 bits of an ID's hash and its record number.
struct id_entry {
    std::uint32_t hash;
    std::uint32_t record;
};

// Room for the entries of every bucket, in one mapping of memory asking
// for huge pages: the eight megabytes of a million records touched in 4 KiB
// pages cost some 2,000 page faults, 5 ms on this machine, which a few
// 2 MiB pages spare. Without huge pages it works the same, only slower.
using entry_arena = huge_page_array<id_entry>;

// The IDs of the pass, found again in two steps that stay in the cache.
// During the pass each ID's folded form is hashed, and the hash and the
// record number go to a bucket chosen by the hash's top bits (64 buckets
// for a million records: as many appends in order, which the processor
// writes as fast as it reads). After the pass each bucket, some 16,000
// entries, is put through a small table of its own; records whose hashes
// are equal are then compared by their IDs, read back from the snapshot.
// Eight bytes a record, in room for a quarter more.
class id_collector {
public:
    explicit id_collector(std::size_t records)
        : bucket_bits_(bucket_bits_for(records)),
          room_(room_for(records >> bucket_bits_)),
          arena_(room_ << bucket_bits_),
          filled_(std::size_t{1} << bucket_bits_, 0),
          overflow_(std::size_t{1} << bucket_bits_) {}

    void add(const id_key& id, std::uint64_t record) {
        const std::uint64_t hash = hash_of(folded(id));
        const std::size_t bucket = bucket_bits_ == 0 ? 0 : hash >> (64 - bucket_bits_);
        const id_entry entry{static_cast<std::uint32_t>(hash), static_cast<std::uint32_t>(record)};
        if (filled_[bucket] < room_) {
            arena_.data()[bucket * room_ + filled_[bucket]++] = entry;
        } else {
            overflow_[bucket].push_back(entry);  // only where many IDs hash alike
        }
    }

    // Pairs (first record, later record) of records whose folded IDs hash
    // alike.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> alike_pairs() const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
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

private:
    static constexpr std::size_t bucket_target = 16384;

    static unsigned bucket_bits_for(std::size_t records) {
        const std::size_t wanted = std::bit_ceil(std::max<std::size_t>(records / bucket_target, 1));
        return static_cast<unsigned>(std::countr_zero(std::min<std::size_t>(wanted, 4096)));
    }
    static std::size_t room_for(std::size_t expected) { return expected + expected / 4 + 16; }

    // A bucket's entries through a table of its own, which stays in the
    // processor's cache. Each slot holds an entry's hash beside its index
    // + 1 (0 for an empty slot), so that a probe is one load. 32 bits of
    // the hash beside those that chose the bucket: two different IDs share
    // them now and then (twice or so in a million records), which the
    // comparison of the IDs themselves sorts out.
    static void pair_alike(std::span<const id_entry> bucket, std::vector<std::uint64_t>& table,
                           std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs) {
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

    unsigned bucket_bits_;
    std::size_t room_;  // entries each bucket holds in the arena
    entry_arena arena_;
    std::vector<std::size_t> filled_;
    std::vector<std::vector<id_entry>> overflow_;
};

// Records that share a folded ID: grouped, each group in record order, the
// groups in the order of their first records. `id_of(record)` reads a
// record's ID back.
template <typename IdOf>
std::vector<std::vector<id_holder>> shared_groups(
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs, IdOf id_of) {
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

// ---------------------------------------------------------------------------
// The pass

std::string record_list(const std::vector<std::uint64_t>& records) {
    std::string text = records.size() == 1 ? "record " : "records ";
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(records[i]);
    }
    return text;
}

}  // namespace

class register_checker::impl {
public:
    impl(std::size_t records, sink out) : ids_(records), out_(std::move(out)) {}

    // Looks at a run of records numbered from `first`.
    void look_at(std::span<const rcrd> run, std::uint64_t first) {
        for (std::size_t i = 0; i < run.size(); ++i) {
            if (!fields_end_in_nul(run[i])) report_unended_fields(run[i], first + i);
            const id_key id = key_of(run[i]);
            if (id.empty()) {
                problem("record " + std::to_string(first + i) + ": the ID is empty");
                continue;
            }
            ids_.add(id, first + i);
        }
    }

    void trailing_piece(std::size_t bytes, std::uint64_t records) {
        problem("a trailing piece of " + plural(bytes, "byte", "bytes") + " after " +
                (records == 0 ? std::string("the start of the file")
                              : "record " + std::to_string(records)) +
                " is not a record");
    }

    // Duplicate IDs and case-only twins, once the pass is done; `id_of`
    // reads a record's ID back from the snapshot.
    template <typename IdOf>
    void report_shared_ids(IdOf id_of) {
        std::vector<std::string> notes;
        for (auto& group : shared_groups(ids_.alike_pairs(), id_of)) {
            // Exact duplicates within the group; each distinct ID in the
            // order of its first record.
            std::vector<id_key> distinct;
            std::vector<std::vector<std::uint64_t>> holders;
            for (const id_holder& h : group) {
                auto at = std::find(distinct.begin(), distinct.end(), h.id);
                if (at == distinct.end()) {
                    distinct.push_back(h.id);
                    holders.push_back({h.record});
                } else {
                    holders[static_cast<std::size_t>(at - distinct.begin())].push_back(h.record);
                }
            }
            for (std::size_t i = 0; i < distinct.size(); ++i) {
                if (holders[i].size() < 2) continue;
                problem("ID " + quoted_id(id_text(distinct[i])) + " is stored " +
                        std::to_string(holders[i].size()) + " times: " + record_list(holders[i]));
            }
            if (distinct.size() > 1) notes.push_back(case_note(distinct, group));
        }
        for (const std::string& note : notes) out_(note, false);
    }

    std::uint64_t problems() const { return problems_; }

private:
    // This program writes zeros after a field's NUL, so the last byte of
    // every field it wrote is zero; only a field whose last byte is not
    // needs a closer look.
    static bool fields_end_in_nul(const rcrd& r) {
        static constexpr auto last_bytes = [] {
            std::array<std::uint16_t, record_field_count> offsets{};
            for (std::size_t i = 0; i < offsets.size(); ++i) {
                offsets[i] = static_cast<std::uint16_t>(record_fields[i].offset + record_fields[i].width - 1);
            }
            return offsets;
        }();
        const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
        unsigned char any = 0;
#pragma GCC unroll 18
        for (std::uint16_t at : last_bytes) any |= bytes[at];
        return any == 0;
    }

    void report_unended_fields(const rcrd& r, std::uint64_t number) {
        const char* bytes = reinterpret_cast<const char*>(&r);
        for (const stored_field& f : record_fields) {
            if (std::memchr(bytes + f.offset, '\0', f.width) != nullptr) continue;
            problem("record " + std::to_string(number) + " (ID " + quoted_id(stored_id(r)) +
                    "): field " + std::string(f.name) + " has no NUL within its " +
                    std::to_string(f.width) + " bytes");
        }
    }

    static std::string case_note(const std::vector<id_key>& distinct,
                                 const std::vector<id_holder>& group) {
        std::string text = "note: IDs ";
        for (std::size_t i = 0; i < distinct.size(); ++i) {
            if (i > 0) text += ", ";
            text += quoted_id(id_text(distinct[i]));
        }
        std::vector<std::uint64_t> records;
        for (const id_holder& h : group) records.push_back(h.record);
        std::sort(records.begin(), records.end());
        return text + " differ only in case (" + record_list(records) +
               "): search shows them together, edit and delete treat them apart";
    }

    void problem(const std::string& text) {
        ++problems_;
        out_(text, true);
    }

    id_collector ids_;
    std::uint64_t problems_ = 0;
    sink out_;
};

register_checker::register_checker(std::size_t records, sink out)
    : impl_(std::make_unique<impl>(records, std::move(out))) {}

register_checker::~register_checker() = default;

void register_checker::look_at(std::span<const rcrd> run, std::uint64_t first) { impl_->look_at(run, first); }

std::uint64_t register_checker::problems() const { return impl_->problems(); }

std::optional<io_error> register_checker::finish(const unique_file& file, std::uint64_t records,
                                                 std::size_t trailing_bytes) {
    if (trailing_bytes > 0) impl_->trailing_piece(trailing_bytes, records);
    std::optional<io_error> failed;
    impl_->report_shared_ids([&](std::uint64_t number) {
        rcrd r{};
        const off_t offset = static_cast<off_t>((number - 1) * record_size);
        const ssize_t n = sys.pread(file.fd(), &r, record_size, offset);
        if (n != static_cast<ssize_t>(record_size)) {
            failed = io_error{file.name(), "read", n < 0 ? errno : EIO};
        }
        return key_of(r);
    });
    return failed;
}

namespace {

int run_check() {
    auto snapshot = take_snapshot();
    if (!snapshot) return exit_failure;
    if (snapshot->whole_records() > register_checker::most_records) {
        report("filename holds more records than check can count");
        return exit_failure;
    }
    output_buffer out;
    register_checker check(snapshot->whole_records(), [&out](std::string_view line, bool) {
        out.text().append(line).append("\n");
        out.maybe_flush();
    });
    record_scanner scan(snapshot->file());
    std::uint64_t records = 0;
    for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
        check.look_at(run, records + 1);
        records += run.size();
    }
    if (scan.error()) {
        report(failure_text(*scan.error()));
        return exit_failure;
    }
    const auto trailing = static_cast<std::size_t>(snapshot->size() - scan.whole_length());
    auto failed = check.finish(snapshot->file(), records, trailing);
    snapshot.reset();  // the read is done: the session may write again
    if (failed) {
        report(failure_text(*failed));
        return exit_failure;
    }
    out.text() += plural(records, "record", "records") + ", " + plural(check.problems(), "problem", "problems") + "\n";
    out.flush();
    if (!output_succeeded()) return exit_failure;
    return check.problems() == 0 ? exit_success : exit_failure;
}

void add_check_options(CLI::App& command) {
    command.footer(
        "Reads filename and prints one line for each problem found (a trailing piece "
        "shorter than a record, a field with no NUL within its width, an empty ID, an "
        "ID stored more than once), a note for IDs that differ only in case, then a "
        "summary. Exit status 0 when there is no problem, 1 otherwise.\n");
}

}  // namespace

const admin_command check_command = {
    "check", "Check that the register is sound", add_check_options, run_check};
