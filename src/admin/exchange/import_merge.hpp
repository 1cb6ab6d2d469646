// import's rows against the register: what depends on the IDs already
// stored. A row whose ID is stored is refused, skipped (--skip-existing),
// or replaces the eighteen fields of the record holding it, where that
// record lies (--update); an ID stored more than once cannot be updated.
//
// It is checked twice: on a snapshot, beside a running session, before the
// session lock is taken, and again under the lock while the new register
// is written, since a session may have stored an ID meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "exchange/import_rows.hpp"
#include "ids/id_set.hpp"
#include "storage.hpp"

enum class stored_id_rule { refuse, skip, update };

struct merge_counts {
    std::uint64_t added = 0;
    std::uint64_t skipped = 0;
    std::uint64_t updated = 0;
    std::uint64_t unchanged = 0;
};

class register_merge {
public:
    // `rows` holds the sound rows' records in input order, `checked` what
    // the checks kept of them, and `ids` their IDs with their row numbers.
    register_merge(stored_id_rule rule, const id_set& ids, const sound_rows& checked, const unique_file& rows,
                   problem_list& problems)
        : rule_(rule), ids_(ids), checked_(checked), rows_(rows), problems_(problems) {}

    // The register's records checked against the rows; the problems go to
    // the list.
    std::optional<failure> check(const unique_file& register_file);
    // Checked again while the new register is written to `out`: every
    // whole stored record (under update, a row in place of the record it
    // replaces), then the rows whose ID is not stored. Without a register,
    // the rows alone; without `out`, they are only counted (their file is
    // the new register).
    std::optional<failure> write(const unique_file* register_file, durable_replacement* out);

    const merge_counts& counts() const { return counts_; }
    // Whether row `row` was skipped, its ID being stored.
    bool skipped(std::size_t row) const {
        return rule_ == stored_id_rule::skip && !stored_at_.empty() && stored_at_[row] != 0;
    }

private:
    std::optional<failure> pass(const unique_file& register_file, durable_replacement* out);
    bool replaces(std::uint32_t row, std::uint64_t number, const rcrd& stored);
    std::optional<failure> each_row(durable_replacement* out);
    result<rcrd> read_row(std::uint32_t row);
    void start_over();

    stored_id_rule rule_;
    const id_set& ids_;
    const sound_rows& checked_;
    const unique_file& rows_;
    problem_list& problems_;
    merge_counts counts_;
    std::vector<std::uint32_t> stored_at_;  // for each row, the first record holding its ID, or 0
    std::uint64_t rows_stored_ = 0;         // rows whose ID is stored
    std::vector<rcrd> patched_;             // a run of stored records, some replaced
    static constexpr std::size_t window_rows = 64;
    std::vector<rcrd> window_;  // rows read last, from window_first_ on
    std::uint32_t window_first_ = 0;
};
