// CSV as spreadsheets and databases read it: fields separated by commas,
// records ended by CR LF, a field quoted when it must be, with a quote
// inside written twice.
#pragma once

#include <cstddef>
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

// ---------------------------------------------------------------------------
// Reading: RFC 4180 rows, ended by CR LF or LF, with values quoted or not.

class input_buffer;

struct csv_row {
    std::size_t line = 0;  // where the row starts, counted from 1 as an editor counts
    std::vector<std::string_view> values;  // valid until the next row is read
};

class csv_reader {
public:
    explicit csv_reader(input_buffer& input);

    // The next row; false at the end of the input or at an error (then
    // error() says what is wrong and on which line).
    bool next(csv_row& row);
    const std::optional<std::string>& error() const { return error_; }

private:
    enum class outcome { row, need_more, malformed };
    outcome parse_row(std::string_view text, bool at_end, std::size_t& used, std::size_t& lines);

    input_buffer& input_;
    std::size_t line_ = 1;
    std::string bytes_;                          // the row's values, back to back
    std::vector<std::pair<std::size_t, std::size_t>> spans_;  // each value in bytes_
    std::optional<std::string> error_;
};
