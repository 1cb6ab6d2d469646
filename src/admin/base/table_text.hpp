// Text in columns, as find's table and the reports' tables lay it out: each
// cell padded to its column's width with blanks (numbers to its right),
// cut to it where the column says so, two blanks between columns; a line
// shown without the blanks at its end, and cut to the terminal's width
// when there is one. Widths are in terminal columns (text.hpp).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

inline constexpr std::string_view column_gap = "  ";

struct text_column {
    std::size_t width = 0;
    bool to_the_right = false;  // a number's column
    bool cut = false;           // a longer text is cut to the width
};

// The cells side by side, each padded to its column: cells[i] in
// columns[i]. The blanks at the end are kept, for what may follow them.
std::string cells_in_columns(std::span<const std::string_view> cells, std::span<const text_column> columns);

// A line of a table as shown: the blanks at its end dropped, cut to
// `width` columns when there is one.
std::string table_line(std::string text, std::optional<std::size_t> width);
