// import's rows: read from a CSV or JSON Lines file, mapped to the eighteen
// fields by the header's columns or the objects' keys, and checked one by
// one (length, control characters, encoding, IDs empty, stored or given
// twice) before anything is written. Every problem names the line, as an
// editor counts it, and the field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "id_set.hpp"
#include "input_buffer.hpp"
#include "record.hpp"
#include "result.hpp"
#include "text_encoding.hpp"

// A row's values in field order.
using row_values = std::array<std::string_view, record_field_count>;

// What the rows came to.
struct tally {
    std::uint64_t imported = 0;
    std::uint64_t cut = 0;
    std::uint64_t skipped = 0;
};

// The reasons an import is refused: the first few in full, as they come,
// then a count. Each sentence goes to `show`.
class problem_list {
public:
    using shower = std::function<void(std::string_view sentence)>;
    problem_list(std::string input, shower show) : input_(std::move(input)), show_(std::move(show)) {}

    // "INPUT, line N, FIELD: WHAT"; no field when it is empty.
    void add(std::size_t line, std::string_view field, std::string_view what);
    void add(std::string text);
    bool any() const { return count_ > 0; }
    // How many there were, and that nothing was imported.
    void finish() const;

private:
    static constexpr std::size_t shown = 20;
    std::string input_;
    shower show_;
    std::size_t count_ = 0;
};

// Maps names (a header's columns, an object's keys; `what` says which) to
// fields: field_of[i] is the field of names[i]. A name that is no field, a
// field named twice and a field not named are problems of `line`; returns
// whether there were none.
bool map_names(std::size_t line, std::string_view what, std::span<const std::string_view> names,
               std::vector<std::size_t>& field_of, problem_list& problems);

// What may happen to a row instead of its refusal.
struct row_rules {
    bool cut = false;            // cut over-long values (never an ID)
    bool skip_existing = false;  // skip rows whose ID is stored
};

class row_checker {
public:
    // `converter`, when there is one, takes the file's UTF-8 to the
    // register's encoding. `ids` holds the stored IDs and gets the new ones.
    row_checker(row_rules rules, std::optional<text_converter>& converter, id_set& ids,
                problem_list& problems, tally& counts)
        : rules_(rules), converter_(converter), ids_(ids), problems_(problems), counts_(counts) {}

    // Checks a row's values and builds its record. False when the row is
    // refused (its problems are added) or skipped (counted).
    bool check(std::size_t line, const row_values& values, rcrd& record);

private:
    result<std::string_view> register_bytes(std::string_view value, const stored_field& field,
                                            std::string& converted);
    void cut_converted(std::string_view utf8, std::size_t limit, std::string& converted);
    bool new_id(std::size_t line, std::string_view id);

    row_rules rules_;
    std::optional<text_converter>& converter_;
    id_set& ids_;
    problem_list& problems_;
    tally& counts_;
    std::array<std::string, record_field_count> converted_;
};

// The readers. Each hands every row whose values map to the fields to
// take(line, values), which returns whether to go on; the rest go to the
// problems, and so does a malformed file or a failed read.
using row_taker = std::function<bool(std::size_t line, const row_values& values)>;
void read_csv(input_buffer& input, problem_list& problems, const row_taker& take);
// One object a line; a line ends at LF (a CR before it is a blank).
void read_jsonl(input_buffer& input, problem_list& problems, const row_taker& take);
