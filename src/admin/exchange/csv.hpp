// CSV as spreadsheets and databases read it: fields separated by commas,
// records ended by CR LF, a field quoted when it must be, with a quote
// inside written twice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Appends one field. It is quoted when it holds a comma, a quote, a CR or
// an LF, when it starts or ends with a blank (which some readers trim), and
// when it is empty (which some readers take for a missing value).
void append_csv_field(std::string& out, std::string_view value);

// Appends a whole record: its fields, commas between them, CR LF after.
void append_csv_record(std::string& out, std::span<const std::string_view> fields);

// A spreadsheet takes a cell starting with =, +, -, @, TAB or CR for a
// formula (or drops or obeys that first character). For a spreadsheet the
// export writes such a cell with a ' before it, and also a cell that is
// one already guarded (' and then such a character), so that a reader
// taking one ' away gets every value back exactly.
bool needs_spreadsheet_guard(std::string_view value);

// The pieces of `text` between any of the `separators` (one piece more
// than there are separators in it).
std::vector<std::string_view> split(std::string_view text, std::string_view separators);

// Whether a line names one of the register's fields between commas,
// semicolons or TABs, as a CSV file's header row does.
bool looks_like_csv_header(std::string_view line);

// ---------------------------------------------------------------------------
// Reading: RFC 4180 rows, ended by CR LF or LF, with values quoted or not.

class input_buffer;

struct csv_row {
    std::size_t line = 0;  // where the row starts, counted from 1 as an editor counts
    std::vector<std::string_view> values;  // valid until the next row is read
    std::size_t count = 0;  // values in the row: values.size(), or more past the reader's limit
    bool blank = false;     // a line with nothing on it but spaces and TABs
};

class csv_reader {
public:
    // Values are separated by `delimiter` (a comma, a semicolon, a TAB...;
    // never a quote, CR or LF).
    explicit csv_reader(input_buffer& input, char delimiter = ',');

    // The next row; false at the end of the input or at an error (then
    // error() says what is wrong and on which line).
    bool next(csv_row& row);
    const std::optional<std::string>& error() const { return error_; }

    // Values past the first `limit` of a row are counted, not kept.
    void keep_at_most(std::size_t limit) { limit_ = limit; }
    // Whether the input started with a UTF-8 byte-order mark (skipped).
    bool had_byte_order_mark() const { return byte_order_mark_; }
    // Lines read so far, up to the end of the last row.
    std::size_t lines_read() const { return line_ - 1; }

private:
    enum class outcome { row, need_more, malformed };
    outcome parse_row(std::string_view text, bool at_end, std::size_t& used, std::size_t& lines);
    // Reads until the bytes held have doubled, or to the end: a long row
    // is parsed again a few times, not once for every read.
    bool read_much_more();

    input_buffer& input_;
    char delimiter_;
    std::array<bool, 256> value_enders_{};  // where an unquoted value may end, or go wrong
    std::size_t line_ = 1;
    std::size_t limit_ = SIZE_MAX;
    std::size_t count_ = 0;                      // the row's values so far
    std::string bytes_;                          // the row's values kept, back to back
    std::vector<std::pair<std::size_t, std::size_t>> spans_;  // each value kept in bytes_
    bool byte_order_mark_ = false;
    std::optional<std::string> error_;
};
