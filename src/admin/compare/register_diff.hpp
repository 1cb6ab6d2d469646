// The difference between two registers, OLD and NEW: files of records such
// as a backup, a kept copy, a snapshot of `filename`.
//
// Records are matched by ID, compared as the add screen compares them
// (the text up to the NUL, byte for byte); where an ID is stored several
// times, its k-th record in OLD is matched with its k-th in NEW. A field's
// text is its bytes up to its NUL (its whole width when it has none), so
// bytes after a NUL are no change, and a record that only moved (up, after
// a deletion) is no change either. A trailing piece is no record.
//
// Each difference is a record added (in NEW only), removed (in OLD only) or
// changed (the same ID and occurrence in both, one or more fields
// differing). They come in NEW's order (added and changed), then the
// removed ones in OLD's order.
//
// Memory stays bounded by the size of OLD, not by both registers: one pass
// over OLD keeps, per record, its ID, a digest of its image and its place;
// NEW is then streamed, each record matched through that index, and only
// the records whose digests differ are read back from OLD. Some 40 bytes
// per OLD record, plus some per record of an ID that OLD does not hold.
//
// The command `diff` prints the differences; the same engine serves
// whatever else wants to know what changed between two states of a
// register: the history (history_watcher.hpp) compares a part of the
// register against the part it last recorded, under rules that also count
// every byte and every record's place (diff_rules).
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "record.hpp"
#include "storage.hpp"

// `moved`: the same record in both, its bytes the same, but no longer in
// OLD's order (only under diff_rules::places).
enum class change_kind { added, removed, changed, moved };

struct record_change {
    change_kind kind;
    std::string_view id;         // the ID's text, as stored
    std::uint32_t occurrence;    // the k-th record of this ID (from 1)
    std::uint64_t old_record;    // its number in OLD, from 1; 0 when added
    std::uint64_t new_record;    // its number in NEW, from 1; 0 when removed
    const rcrd* old_image;       // the whole record in OLD; nullptr when added
    const rcrd* new_image;       // the whole record in NEW; nullptr when removed
    std::bitset<record_field_count> fields;  // changed: the fields whose texts differ
    bool moved = false;          // changed or moved: out of OLD's order (diff_rules::places)
};

struct diff_counts {
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    std::uint64_t changed = 0;
    std::uint64_t moved = 0;  // unchanged but out of order, under diff_rules::places
    bool any() const { return added + removed + changed > 0; }
};

// What counts as a difference besides the rules above. diff leaves both
// off; the history, which must give back every register byte for byte,
// turns both on.
struct diff_rules {
    // Records whose images differ only after a NUL are changed (with no
    // field named).
    bool every_byte = false;
    // A matched record that lies before one matched earlier (in OLD's
    // order) is reported as moved, or as changed with `moved` set. The
    // matched records not so reported keep OLD's order.
    bool places = false;
};

// The records of a register to compare: its whole records from byte `from`
// up to byte `to` of the file (a snapshot, or a part of one). Record
// numbers and occurrences count from the part's first record.
struct register_part {
    const unique_file& file;
    off_t from;
    off_t to;
};

// Whether two records' field texts are equal, field by field.
std::bitset<record_field_count> differing_fields(const rcrd& a, const rcrd& b);

class register_diff {
public:
    // Takes each difference; the images are valid during the call only.
    // Returning false stops the walk.
    using visitor = std::function<bool(const record_change&)>;

    // OLD and NEW open for reading (snapshots, so that neither changes
    // meanwhile), with the sizes to read of each.
    register_diff(const unique_file& old_file, off_t old_size, const unique_file& new_file, off_t new_size);
    // Parts of them, under other rules.
    register_diff(register_part old_part, register_part new_part, diff_rules rules);
    ~register_diff();
    register_diff(const register_diff&) = delete;
    register_diff& operator=(const register_diff&) = delete;

    // The most records either register may hold.
    static constexpr std::uint64_t most_records = UINT32_MAX - 1;

    // Hands every difference to `take`, in order; a failed read ends the
    // walk and is returned.
    std::optional<io_error> run(const visitor& take);
    // What was found so far.
    const diff_counts& counts() const { return counts_; }

private:
    class id_index;
    class start_counts;
    std::optional<io_error> compare_common_start(start_counts& start, std::uint64_t& common, bool& go_on,
                                                 const visitor& take);
    std::optional<io_error> compare_the_rest(start_counts& start, std::uint64_t common, const visitor& take);
    // Registers of as many records, compared in parts side by side; `done`
    // stays false where their IDs differ somewhere, and nothing was handed
    // to `take` then.
    std::optional<io_error> run_in_parts(const visitor& take, bool& done);

    const unique_file& old_file_;
    const unique_file& new_file_;
    off_t old_from_;
    off_t new_from_;
    std::uint64_t old_records_;
    std::uint64_t new_records_;
    diff_rules rules_;
    diff_counts counts_;
};
