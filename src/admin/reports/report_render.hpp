// The reports' renderers: a report document (report_engine.hpp) as an
// aligned table with bar charts for people, CSV and JSON Lines for
// machines, or one self-contained HTML page for printing and for mail.
//
// Stored text is never obeyed: the table shows it safely (control
// characters made visible), JSON escapes it, the page escapes it, and CSV
// carries it as stored except on a terminal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "reports/report_engine.hpp"

struct table_layout {
    // The terminal's width: lines are cut to it. Without one (a pipe or a
    // file) nothing is cut and bars have a fixed length.
    std::optional<std::size_t> width;
    // Bars of block characters; plain '#' when the character set is not
    // UTF-8.
    bool utf8 = true;
};

std::string render_table(const report_document& document, const table_layout& layout);

// A header row (`section`, then the document's columns), then every row of
// every section; numbers as digits, dates as ISO 8601, absent cells empty.
// `shown_safely` for a terminal.
std::string render_csv(const report_document& document, bool shown_safely);

// One object per row with the same keys as CSV's header: numbers as JSON
// numbers, dates as ISO 8601 strings, absent cells null. A stored text
// that is not valid UTF-8 has each byte above 0x7F written as \xHH.
std::string render_jsonl(const report_document& document);

// No script, nothing fetched from elsewhere (a policy in the page forbids
// it), the charts as inline SVG, and a print stylesheet that fits both A4
// and US Letter.
std::string render_html(const report_document& document);

