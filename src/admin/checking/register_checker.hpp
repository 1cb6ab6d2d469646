// A register file checked as `check` checks it: for check itself, and for
// restore, which checks a backup before it puts it back. The problems are
// a trailing piece, a field with no NUL within its width, an empty ID and
// an ID stored more than once; IDs that differ only in case get a note.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ids/id_groups.hpp"
#include "record.hpp"
#include "storage.hpp"

class register_checker {
public:
    // Takes each line: a problem, or a note (`is_problem` false).
    using sink = std::function<void(std::string_view line, bool is_problem)>;

    // Looks at one record (numbered from 1) beside the checks of its own,
    // in the same order: check's notes on dates.
    using record_note = std::function<void(const rcrd& r, std::uint64_t number)>;

    // IDs that differ only in case, for a note: each distinct ID quoted
    // ("\"ab\", \"AB\"") and the records holding them ("records 1, 3").
    struct case_twins {
        std::string ids;
        std::string records;
    };
    using twins_note = std::function<void(const case_twins& twins)>;

    // For a file of `records` whole records (at most most_records), looked
    // at in order (look_at), or in `parts` parts of `part_records` records
    // side by side (screening_pass.hpp fills ids() and hands over the records
    // it flagged to look_again).
    register_checker(std::size_t records, sink out, record_note note = nullptr);
    register_checker(std::size_t records, std::size_t parts, std::size_t part_records, sink out,
                     record_note note = nullptr);
    ~register_checker();
    register_checker(const register_checker&) = delete;
    register_checker& operator=(const register_checker&) = delete;

    // Looks at a run of whole records numbered from `first` (from 1).
    void look_at(std::span<const rcrd> run, std::uint64_t first);
    // For a pass in parts: the IDs, which the parts add themselves, and a
    // record that may have a problem or a note, looked at again in record
    // order once the parts are done.
    id_collector& ids();
    void look_again(const rcrd& r, std::uint64_t number);
    // After the last run: the trailing piece, then the IDs stored more
    // than once and the case-only twins, their IDs read back from `file`.
    std::optional<io_error> finish(const unique_file& file, std::uint64_t records, std::size_t trailing_bytes);
    std::uint64_t problems() const;
    // Case-only twins go here instead of the sink's full note line.
    void on_case_twins(twins_note note);
    // The note's line for such twins, as the sink gets it.
    static std::string case_note(const case_twins& twins);

    static constexpr std::uint64_t most_records = UINT32_MAX - 1;

private:
    // The IDs gathered, the problems counted so far, and where the lines go.
    class state;
    std::unique_ptr<state> state_;
};
