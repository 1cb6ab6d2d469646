/*
 * Pads and cuts cells by the columns they take on a terminal, not by their bytes; each cell needs
 * its own entry in `columns`.
 */
#include "base/table_text.hpp"

#include <algorithm>

#include "text.hpp"

std::string cells_in_columns(std::span<const std::string_view> cells, std::span<const text_column> columns) {
    std::string text;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) text += column_gap;
        const text_column& column = columns[i];
        const std::string_view cell = column.cut ? cells[i].substr(0, cut_to_columns(cells[i], column.width)) : cells[i];
        // min keeps the unsigned subtraction from wrapping: a text of 8 in an uncut column of 5
        // gets no blanks and sticks out by 3.
        const std::size_t pad = column.width - std::min(column.width, text_columns(cell));
        if (column.to_the_right) text.append(pad, ' ');
        text += cell;
        if (!column.to_the_right) text.append(pad, ' ');
    }
    return text;
}

std::string table_line(std::string text, std::optional<std::size_t> width) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (width) text.resize(cut_to_columns(text, *width));
    return text;
}
