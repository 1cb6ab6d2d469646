// import's rows: read from a CSV or JSON Lines file, mapped to the eighteen
// fields by the header's columns or the objects' keys, and checked one by
// one (length, control characters, encoding, IDs empty or given twice)
// before anything is written. Every problem names the line, as an editor
// counts it, and the field. What depends on the register (the IDs already
// stored) is import_merge.hpp's.
//
// Memory stays within a small multiple of the line cap whatever a line
// holds: a row keeps no value past the header's count, a header no column
// past the fields and a few strays, an object no key past as many.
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

#include "base/first_few.hpp"
#include "base/result.hpp"
#include "exchange/input_buffer.hpp"
#include "exchange/text_encoding.hpp"
#include "ids/id_set.hpp"
#include "record.hpp"

// A row's values in field order.
using row_values = std::array<std::string_view, record_field_count>;

// The reasons an import is refused: the first few in full, as they come,
// then a count. Each sentence goes to `show`. Past a bounded number the
// readers stop reading, so that endless bad input ends.
class problem_list {
public:
    using shower = first_few::shower;
    problem_list(std::string input, shower show) : input_(std::move(input)), show_(show), listed_(shown, show) {}

    static constexpr std::size_t shown = 20;
    static constexpr std::size_t counted = 1000;

    // "INPUT, line N, FIELD: WHAT"; no field when it is empty.
    void add(std::size_t line, std::string_view field, std::string_view what);
    // "INPUT, line N WHAT", a problem of the whole line ("has 2 values
    // where the header has 18 columns").
    void add_of_line(std::size_t line, std::string_view what);
    void add(std::string text);
    // A line that helps to read the problems (the header expected, the
    // format the file seems to be in): "INPUT, line N: WHAT", shown but
    // not counted.
    void note(std::size_t line, std::string_view what);
    bool any() const { return listed_.count() > 0; }
    // Enough to stop reading.
    bool enough() const { return listed_.count() >= counted; }
    // The readers stopped after the first `lines` lines.
    void stop_after(std::size_t lines) { stopped_after_ = lines; }
    // How many there were (and where reading stopped), and that nothing
    // was imported.
    void finish() const;

private:
    std::string input_;
    shower show_;
    first_few listed_;
    std::optional<std::size_t> stopped_after_;
};

// A name from the file, quoted for a message and cut to a readable length.
std::string quoted_name(std::string_view name);

// Maps names (a header's columns, an object's keys) to fields.
class name_map {
public:
    // field_of()[i] is the field of names[i]. True when every field is
    // named exactly once and nothing else is.
    bool map(std::span<const std::string_view> names);
    const std::vector<std::size_t>& field_of() const { return field_of_; }
    // What is wrong with the names last mapped, as problems of `line`
    // (`what` is "column" or "key"): each name that is no field and each
    // field named twice, the first few on their own and then a count, and
    // the fields not named in one sentence.
    void report(std::size_t line, std::string_view what, std::span<const std::string_view> names,
                problem_list& problems) const;

    // Names that are no field or name one again, each shown on its own.
    static constexpr std::size_t strays_shown = 8;

private:
    std::vector<std::size_t> field_of_;
    std::array<bool, record_field_count> named_{};
};

// The eighteen field names in record order, separated by `delimiter`: the
// header row a file starts with.
std::string header_row(char delimiter = ',');

// What may happen to a row instead of its refusal.
struct row_rules {
    bool cut = false;  // cut over-long values (never an ID)
};

// The values of a file read as UTF-8 that are not (a file written in an
// 8-bit encoding, read without --input-encoding): the first few, and how
// many lines hold one. Import refuses the file for them in one sentence.
struct not_utf8_values {
    struct place {
        std::size_t line;
        std::size_t field;
        unsigned char byte;  // the first that is no part of UTF-8
    };
    static constexpr std::size_t named = 3;
    std::vector<place> first;
    std::uint64_t lines = 0;
    std::size_t last_line = 0;

    void add(std::size_t line, std::size_t field, unsigned char byte);
    // Enough to stop reading.
    bool enough() const { return lines >= problem_list::counted; }
    // "FILE is not UTF-8 (line 2, pri_name: byte 0xE9; ...); ..." and the
    // two ways on: the text stored as UTF-8, or kept in the register's
    // 8-bit encoding (`register_encoding`, when one is named). `stopped`:
    // reading stopped once there were enough.
    std::string sentence(const std::string& input, const std::string& register_encoding, bool stopped) const;
};

// What the checks kept of the sound rows, in input order (row k is the
// k-th sound row): its line, the values cut in it, and the first cuts in
// full.
struct sound_rows {
    struct cut {
        std::uint32_t row;
        std::size_t line;
        std::size_t field;
        std::size_t before, after;  // bytes as the register stores them
    };
    static constexpr std::size_t cuts_listed = 20;

    std::vector<std::uint32_t> lines;
    std::vector<std::uint8_t> cuts_in_row;  // with --cut only
    std::vector<cut> first_cuts;
    std::uint64_t cut_count = 0;

    std::size_t size() const { return lines.size(); }
};

class row_checker {
public:
    // `converter`, when there is one, takes the file's UTF-8 to the
    // register's encoding. `ids` gets the ID of each sound row, with the
    // row's number in `rows` as where it is.
    row_checker(row_rules rules, std::optional<text_converter>& converter, id_set& ids,
                problem_list& problems, sound_rows& rows)
        : rules_(rules), converter_(converter), ids_(ids), problems_(problems), rows_(rows) {}

    // Checks a row's values and builds its record. False when the row is
    // refused (its problems are added, or its values that are not UTF-8
    // to not_utf8()).
    bool check(std::size_t line, const row_values& values, rcrd& record);
    const not_utf8_values& not_utf8() const { return not_utf8_; }

private:
    // Sets cut_from_ to the value's length before a cut, 0 when uncut.
    result<std::string_view> register_bytes(std::string_view value, const stored_field& field,
                                            std::string& converted);
    void cut_converted(std::string_view utf8, std::size_t limit, std::string& converted);
    void note_cut(std::size_t line, std::size_t field, std::size_t before, std::size_t after);
    bool new_id(std::size_t line, std::string_view id);

    row_rules rules_;
    std::optional<text_converter>& converter_;
    id_set& ids_;
    problem_list& problems_;
    sound_rows& rows_;
    not_utf8_values not_utf8_;
    std::uint8_t cuts_ = 0;  // in the row being checked
    std::size_t cut_from_ = 0;
    std::array<std::string, record_field_count> converted_;
};

// The readers. Each hands every row whose values map to the fields to
// take(line, values), which returns whether to go on; the rest go to the
// problems, and so does a malformed file or a failed read. They stop once
// the problems are enough.
using row_taker = std::function<bool(std::size_t line, const row_values& values)>;

struct csv_settings {
    char delimiter = ',';
    // A file export --spreadsheet wrote: the ' it put before a cell that
    // looks like a formula is taken away. Without it, a file starting with
    // a byte-order mark that holds such a guarded cell is refused.
    bool spreadsheet = false;
};
// Blank lines at the end of the file are ignored.
void read_csv(input_buffer& input, const csv_settings& settings, problem_list& problems, const row_taker& take);
// One object a line; a line ends at LF (a CR before it is a blank). Blank
// lines are skipped.
void read_jsonl(input_buffer& input, problem_list& problems, const row_taker& take);
