// check: whether a register file is sound.
//
// One pass over a snapshot of `filename` looks at every field of every
// record for its NUL and at every ID; a table of the IDs finds those stored
// more than once. Problems are printed one a line on standard output, then
// a summary; the status is 1 when there is any problem.
#include <sys/mman.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "command.hpp"
#include "console.hpp"
#include "record.hpp"

namespace {

// ---------------------------------------------------------------------------
// IDs as keys

// An ID's text (up to its NUL, or its whole ten bytes) with zeros after it,
// as two words: bytes 0 to 7, and bytes 8 and 9. Two IDs are equal exactly
// when their keys are, as the add screen compares them.
struct id_key {
    std::uint64_t low = 0;
    std::uint16_t high = 0;
    bool operator==(const id_key&) const = default;
    bool empty() const { return low == 0 && high == 0; }
};

constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t high_bits = 0x8080808080808080ULL;

// The word with every byte from its first zero byte on cleared.
constexpr std::uint64_t cut_at_zero(std::uint64_t word, bool& cut) {
    const std::uint64_t zero_bytes = (word - ones) & ~word & high_bits;
    cut = zero_bytes != 0;
    if (!cut) return word;
    // Bytes below the first zero byte stay (little-endian: the low ones).
    const int keep = std::countr_zero(zero_bytes) / 8;
    return keep == 0 ? 0 : word & (~std::uint64_t{0} >> (64 - 8 * keep));
}

static_assert(std::endian::native == std::endian::little, "keys read IDs as little-endian words");

id_key key_of(const rcrd& r) {
    std::uint64_t low;
    std::uint16_t high;
    std::memcpy(&low, r.pri_id, sizeof low);
    std::memcpy(&high, r.pri_id + sizeof low, sizeof high);
    bool cut;
    id_key key;
    key.low = cut_at_zero(low, cut);
    if (!cut) {
        bool ignored;
        key.high = static_cast<std::uint16_t>(cut_at_zero(high | 0xFFFFFFFFFFFF0000ULL, ignored));
    }
    return key;
}

// Every ASCII capital letter of the word made small, all bytes at once.
constexpr std::uint64_t fold_word(std::uint64_t word) {
    const std::uint64_t seven_bits = word & ~high_bits;
    const std::uint64_t above_z = seven_bits + ones * (0x7F - 'Z');
    const std::uint64_t from_a = seven_bits + ones * (0x80 - 'A');
    const std::uint64_t capital = (from_a ^ above_z) & ~word & high_bits;
    return word | (capital >> 2);
}
static_assert(fold_word(0x5A41'7A61'405B'3930ULL) == 0x7A61'7A61'405B'3930ULL);

id_key folded(const id_key& key) {
    return {fold_word(key.low), static_cast<std::uint16_t>(fold_word(key.high))};
}

std::uint64_t hash_of(const id_key& key) {
    std::uint64_t h = key.low * 0x9E3779B97F4A7C15ULL ^ (key.high + 0x632BE59BD9B4E019ULL);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    return h ^ (h >> 32);
}

std::string id_text(const id_key& key) {
    char bytes[id_width];
    std::memcpy(bytes, &key.low, sizeof key.low);
    std::memcpy(bytes + sizeof key.low, &key.high, sizeof key.high);
    return std::string(bytes, strnlen(bytes, sizeof bytes));
}

std::string quoted_id(std::string_view stored) { return "\"" + shown_safely(stored) + "\""; }

// ---------------------------------------------------------------------------
// The ID table

// A record holding an ID whose folded form was already in the table.
struct id_holder {
    std::uint64_t slot;
    std::uint64_t record;
    id_key id;
};

// Open addressing on the IDs with ASCII case folded: each slot holds the
// first ID of its folded form and its record number; every later ID of the
// same folded form (an exact or a case-only duplicate) is kept aside with
// its slot, to be sorted out once the pass is done. Sized from the record
// count so it never grows.
class id_table {
public:
    explicit id_table(std::size_t records) {
        std::size_t wanted = std::bit_ceil(std::max<std::size_t>(records * 2, 16));
        bytes_ = wanted * sizeof(slot);
        void* memory = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                            -1, 0);
        if (memory == MAP_FAILED) throw std::bad_alloc();
        madvise(memory, bytes_, MADV_HUGEPAGE);  // fewer page faults and TLB misses
        slots_ = static_cast<slot*>(memory);
        mask_ = wanted - 1;
    }
    ~id_table() { munmap(slots_, bytes_); }
    id_table(const id_table&) = delete;
    id_table& operator=(const id_table&) = delete;

    std::uint64_t home_of(const id_key& folded_id) const { return hash_of(folded_id) & mask_; }
    void prefetch(std::uint64_t home) const { __builtin_prefetch(&slots_[home], 1); }

    void insert(std::uint64_t home, const id_key& id, const id_key& folded_id,
                std::uint64_t record) {
        for (std::uint64_t i = home;; i = (i + 1) & mask_) {
            slot& s = slots_[i];
            if (s.record == 0) {
                s = {id.low, id.high, 0, static_cast<std::uint32_t>(record)};
                return;
            }
            if (folded({s.low, s.high}) == folded_id) {
                s.shared = 1;
                aside_.push_back({i, record, id});
                return;
            }
        }
    }

    // Every record whose folded ID another record holds too: grouped by
    // folded ID, each group in record order, the groups in the order of
    // their first records.
    std::vector<std::vector<id_holder>> shared_groups() {
        std::sort(aside_.begin(), aside_.end(), [](const id_holder& a, const id_holder& b) {
            return a.slot != b.slot ? a.slot < b.slot : a.record < b.record;
        });
        std::vector<std::vector<id_holder>> groups;
        for (std::size_t i = 0; i < aside_.size();) {
            const slot& first = slots_[aside_[i].slot];
            std::vector<id_holder> group{{aside_[i].slot, first.record, {first.low, first.high}}};
            for (std::size_t j = i; j < aside_.size() && aside_[j].slot == aside_[i].slot; ++j, ++i) {
                group.push_back(aside_[j]);
            }
            groups.push_back(std::move(group));
        }
        std::sort(groups.begin(), groups.end(),
                  [](const auto& a, const auto& b) { return a.front().record < b.front().record; });
        return groups;
    }

private:
    struct slot {
        std::uint64_t low;
        std::uint16_t high;
        std::uint16_t shared;
        std::uint32_t record;  // from 1; 0 for an empty slot
    };
    static_assert(sizeof(slot) == 16);

    slot* slots_ = nullptr;
    std::size_t bytes_ = 0;
    std::uint64_t mask_ = 0;
    std::vector<id_holder> aside_;
};

// ---------------------------------------------------------------------------
// The pass

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string record_list(const std::vector<std::uint64_t>& records) {
    std::string text = records.size() == 1 ? "record " : "records ";
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(records[i]);
    }
    return text;
}

class checker {
public:
    explicit checker(std::size_t records) : ids_(records) {}

    // Looks at a run of records numbered from `first`.
    void look_at(std::span<const rcrd> run, std::uint64_t first) {
        homes_.resize(run.size());
        keys_.resize(run.size());
        for (std::size_t i = 0; i < run.size(); ++i) {
            keys_[i] = key_of(run[i]);
            homes_[i] = ids_.home_of(folded(keys_[i]));
            if (!fields_end_in_nul(run[i])) report_unended_fields(run[i], first + i);
        }
        // The table's slots are fetched a few records ahead of their use.
        constexpr std::size_t ahead = 16;
        for (std::size_t i = 0; i < std::min(ahead, run.size()); ++i) ids_.prefetch(homes_[i]);
        for (std::size_t i = 0; i < run.size(); ++i) {
            if (i + ahead < run.size()) ids_.prefetch(homes_[i + ahead]);
            if (keys_[i].empty()) {
                problem("record " + std::to_string(first + i) + ": the ID is empty");
                continue;
            }
            ids_.insert(homes_[i], keys_[i], folded(keys_[i]), first + i);
        }
        out_.maybe_flush();
    }

    void trailing_piece(std::size_t bytes, std::uint64_t records) {
        problem("a trailing piece of " + plural(bytes, "byte", "bytes") + " after " +
                (records == 0 ? std::string("the start of the file")
                              : "record " + std::to_string(records)) +
                " is not a record");
    }

    // Duplicate IDs and case-only twins, once the pass is done.
    void report_shared_ids() {
        std::vector<std::string> notes;
        for (auto& group : ids_.shared_groups()) {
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
        for (const std::string& note : notes) line(note);
    }

    void summary(std::uint64_t records) {
        line(plural(records, "record", "records") + ", " +
             plural(problems_, "problem", "problems"));
        out_.flush();
    }

    std::uint64_t problems() const { return problems_; }

private:
    // This program writes zeros after a field's NUL, so the last byte of
    // every field it wrote is zero; only a field whose last byte is not
    // needs a closer look.
    static bool fields_end_in_nul(const rcrd& r) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
        unsigned char last_bytes = 0;
        for (const stored_field& f : record_fields) last_bytes |= bytes[f.offset + f.width - 1];
        return last_bytes == 0;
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
        line(text);
    }
    void line(const std::string& text) {
        out_.text() += text;
        out_.text() += '\n';
    }

    id_table ids_;
    std::vector<std::uint64_t> homes_;
    std::vector<id_key> keys_;
    std::uint64_t problems_ = 0;
    output_buffer out_;
};

int run_check() {
    io_error error;
    auto snapshot = register_snapshot::take(error);
    if (!snapshot) {
        report(failure_text(error));
        return exit_failure;
    }
    if (snapshot->whole_records() >= UINT32_MAX) {
        report("filename holds more records than check can count");
        return exit_failure;
    }
    checker check(snapshot->whole_records());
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
    snapshot.reset();  // the read is done: the session may write again
    if (trailing > 0) check.trailing_piece(trailing, records);
    check.report_shared_ids();
    check.summary(records);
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
