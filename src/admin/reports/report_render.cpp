/*
 * Turns a report document into one string in any of four forms: an aligned table, CSV, JSON Lines
 * or an HTML page. Each renderer walks the sections in their order and appends to a string of its
 * own, taking cell values through the shared helpers at the top. The table and the page follow
 * each section's own columns, fold the list of spellings into the first column's label and scale
 * bars to the section's largest count. CSV and JSON Lines follow the document's columns instead
 * and find each section's cell by name, so all their records have the same fields.
 */
#include "reports/report_render.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/first_few.hpp"
#include "base/table_text.hpp"
#include "exchange/csv.hpp"
#include "exchange/json.hpp"
#include "text.hpp"

namespace {

// The cell as text (the number's digits, the date, the text; a list's
// texts with "; " between them).
std::string plain_text(const report_column& column, const report_cell& cell) {
    // An absent cell gives an empty text whatever its kind, so here it looks the same as an empty
    // stored text. render_jsonl has to tell them apart and tests present itself.
    if (!cell.present) return "";
    if (column.kind == cell_kind::number) return std::to_string(cell.number);
    if (column.kind == cell_kind::spellings) {
        std::string joined;
        for (const std::string& t : cell.texts) joined += (joined.empty() ? "" : "; ") + t;
        return joined;
    }
    return cell.text;
}

// A stored text shown safely, and the blanks at its ends that no one could
// see made visible: each as ␠, or, where the character set is not UTF-8,
// the text in quotes.
std::string with_visible_blanks(std::string_view stored, bool utf8) {
    // Positions are counted in the text as shown, not as stored, because that is the text being
    // marked.
    std::string shown = shown_safely(stored);
    const std::size_t first = shown.find_first_not_of(' ');
    const std::size_t last = shown.find_last_not_of(' ');
    // An empty text does not return here: both searches give npos, and first is not 0. It becomes
    // a pair of quotes without UTF-8, and stays empty with it.
    if (first == 0 && last == shown.size() - 1) return shown;
    if (!utf8) return "\"" + shown + "\"";
    // In a text of blanks alone every blank counts as leading and none as trailing, so none is
    // marked twice. Otherwise, "a" followed by two blanks has size 3 and last 0, which gives 3 - 1
    // - 0 = 2 trailing marks.
    const std::size_t leading = first == std::string::npos ? shown.size() : first;
    const std::size_t trailing = first == std::string::npos ? 0 : shown.size() - 1 - last;
    std::string marked;
    for (std::size_t i = 0; i < leading; ++i) marked += "\u2420";
    marked += shown.substr(leading, shown.size() - leading - trailing);
    for (std::size_t i = 0; i < trailing; ++i) marked += "\u2420";
    return marked;
}

// The index of a section's list of spellings, if it has one: shown after
// the label (the first column) for people, as a column of its own for
// machines.
std::optional<std::size_t> spellings_at(const report_section& section) {
    for (std::size_t i = 0; i < section.columns.size(); ++i) {
        if (section.columns[i].kind == cell_kind::spellings) return i;
    }
    return std::nullopt;
}

// A group's label for people: "theft (also: Theft, theft␠)", the first
// few other spellings, then their count.
std::string label_for_people(const report_section& section, const report_row& row, bool utf8) {
    std::string label = with_visible_blanks(plain_text(section.columns[0], row[0]), utf8);
    const auto at = spellings_at(section);
    if (!at || !row[*at].present || row[*at].texts.empty()) return label;
    constexpr std::size_t listed = 5;
    const std::vector<std::string>& also = row[*at].texts;
    label += " (also: ";
    std::size_t named = 0;
    first_few spellings(listed, [&](std::string_view spelling) {
        label += (named++ > 0 ? ", " : "") + std::string(spelling);
    });
    // The loop stops at five by itself, so a group with very many spellings does not have each of
    // them prepared for showing. The line after it passes on how many were left over.
    for (std::size_t i = 0; i < std::min(also.size(), listed); ++i) spellings.add(with_visible_blanks(also[i], utf8));
    spellings.count_more(also.size() - spellings.count());
    if (auto more = spellings.rest("more", "more")) label += " and " + *more;
    return label + ")";
}

// A section's cell for one of the document's columns, or nothing when the
// section has no such column.
const report_cell* cell_for(const report_section& section, const report_row& row, const report_column& column) {
    // Columns are matched by name because a section may have only some of the document's columns,
    // at other positions. The result points into the row, so it is good only while the row stands
    // unchanged.
    for (std::size_t i = 0; i < section.columns.size(); ++i) {
        if (section.columns[i].name == column.name) return &row[i];
    }
    return nullptr;
}

// A chart's count: the row's last number.
std::int64_t count_of(const report_section& section, const report_row& row) {
    // Searches from the end, since i is unsigned and the test before the decrement stops it at 0.
    // A row without a number column counts as 0.
    for (std::size_t i = row.size(); i-- > 0;) {
        if (section.columns[i].kind == cell_kind::number) return row[i].number;
    }
    return 0;
}

// Starts from 0, so a section with no rows, or with zeros only, gives 0. Callers must test for
// that before they divide by it.
std::int64_t largest_count(const report_section& section) {
    std::int64_t most = 0;
    for (const report_row& row : section.rows) most = std::max(most, count_of(section, row));
    return most;
}

// ---------------------------------------------------------------------------
// The table

constexpr std::size_t bar_length_without_width = 40;
// The limits, in columns, for a bar on a terminal of known width.
constexpr std::size_t longest_bar = 60;
constexpr std::size_t shortest_bar = 10;

// `eighths` eighths of a column in block characters, or '#' for a whole one.
std::string bar_of(std::size_t eighths, bool utf8) {
    // Plain bars round to the nearest whole column: 12 eighths give two '#', 11 give one, and
    // fewer than 4 give none. In block characters 12 eighths are one full block and a half block;
    // parts[0] is empty, so a whole number of columns ends without a partial block.
    if (!utf8) return std::string((eighths + 4) / 8, '#');
    static constexpr std::string_view parts[] = {"",   "\u258F", "\u258E", "\u258D",
                                                 "\u258C", "\u258B", "\u258A", "\u2589"};
    std::string bar;
    for (std::size_t i = 0; i < eighths / 8; ++i) bar += "\u2588";
    bar += parts[eighths % 8];
    return bar;
}

// Appends a document's lines to the caller's string. It keeps references to the layout and the
// string, so both must outlive it.
class table_writer {
public:
    table_writer(const table_layout& layout, std::string& out) : layout_(layout), out_(out) {}

    void line(std::string text) {
        out_ += table_line(std::move(text), layout_.width);
        out_ += '\n';
    }

    void section(const report_section& section) {
        out_ += '\n';
        // A single value takes one line, title and value together. This reads the first cell of
        // the first row, so single() must hold only for sections that have one.
        if (section.single()) {
            line(section.title + ": " + plain_text(section.columns[0], section.rows[0][0]));
            return;
        }
        line(section.title);
        if (section.rows.empty()) {
            line("  none");
            return;
        }
        // Every cell as shown, and each column's width; a list of
        // spellings goes with the label.
        const auto spellings = spellings_at(section);
        // All rows are turned into text before the first is written, because a column's width
        // depends on its widest cell.
        std::vector<std::vector<std::string>> shown;
        std::vector<std::size_t> widths;
        for (const report_column& c : section.columns) widths.push_back(text_columns(c.heading));
        for (const report_row& row : section.rows) {
            auto& cells = shown.emplace_back();
            for (std::size_t i = 0; i < row.size(); ++i) {
                // An empty optional equals no index, so a section without spellings keeps all its
                // columns. The empty cell pushed here keeps the later cells at the same index as
                // their columns.
                if (i == spellings) {
                    cells.emplace_back();
                    continue;
                }
                cells.push_back(i == 0 && spellings ? label_for_people(section, row, layout_.utf8)
                                                    : shown_safely(plain_text(section.columns[i], row[i])));
                widths[i] = std::max(widths[i], text_columns(cells.back()));
            }
        }
        if (spellings) widths[*spellings] = 0;
        std::vector<std::string> headings;
        for (const report_column& c : section.columns) {
            headings.emplace_back(c.kind == cell_kind::spellings ? "" : c.heading);
        }
        line(aligned(section, headings, widths));
        // The column where the bars begin: the shown columns' widths with a gap after each, the
        // last one included.
        std::size_t used = 0;
        for (std::size_t i = 0; i < widths.size(); ++i) {
            if (i != spellings) used += widths[i] + column_gap.size();
        }
        const std::size_t bar_room = bar_length(used);
        const std::int64_t most = largest_count(section);
        for (std::size_t r = 0; r < shown.size(); ++r) {
            std::string text = aligned(section, shown[r], widths);
            if (section.chart && most > 0) {
                // Pads to a common start so that the bars line up. The subtraction is unsigned, so
                // the aligned text must never be wider than used.
                text.append(used - text_columns(text), ' ');
                const auto count = static_cast<std::size_t>(count_of(section, section.rows[r]));
                // Multiplies before dividing to keep the fraction. With 40 columns of room, a
                // count of 1 where the largest is 3 gives 1 * 40 * 8 / 3 = 106 eighths: 13 full
                // blocks and a quarter block. The largest count fills the room exactly.
                text += bar_of(count * bar_room * 8 / static_cast<std::size_t>(most), layout_.utf8);
            }
            line(std::move(text));
        }
    }

private:
    // With 30 columns used, a width of 80 leaves a bar of 50, and a width of 120 leaves 90, held
    // to 60. A width of 32 leaves 2, raised to 10; such a line is wider than the terminal, and
    // line() cuts it.
    std::size_t bar_length(std::size_t used) const {
        if (!layout_.width) return bar_length_without_width;
        const std::size_t room = *layout_.width > used ? *layout_.width - used : 0;
        return std::clamp(room, shortest_bar, longest_bar);
    }

    static std::string aligned(const report_section& section, const std::vector<std::string>& cells,
                               const std::vector<std::size_t>& widths) {
        std::vector<std::string_view> shown;
        std::vector<text_column> columns;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (section.columns[i].kind == cell_kind::spellings) continue;  // with the label
            // These are views into cells, which must stay alive until the columns have been
            // joined.
            shown.push_back(cells[i]);
            columns.push_back({widths[i], section.columns[i].kind == cell_kind::number, false});
        }
        return cells_in_columns(shown, columns);
    }

    const table_layout& layout_;
    std::string& out_;
};

// ---------------------------------------------------------------------------
// HTML

void append_escaped(std::string& out, std::string_view stored) {
    // Control characters are made visible first, then bytes that are not UTF-8 are escaped, as the
    // page declares that character set. Markup is escaped last, byte by byte; the bytes of a
    // multibyte character are all above 0x7F and so match no case. Both quotes are covered, so the
    // result can stand in an attribute too.
    for (char c : utf8_or_escaped(shown_safely(stored))) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
}

// Goes into the page's style element as it stands. The classes number and none are set by
// append_table and append_section and must keep the same names there. The table-header-group rule
// lets a table's headings repeat on each printed page.
constexpr std::string_view page_style = R"(
:root { color: #111; background: #fff; }
body { font: 10pt/1.35 "DejaVu Sans", Arial, sans-serif; max-width: 180mm; margin: 2em auto; padding: 0 1em; }
h1 { font-size: 16pt; margin: 0 0 .2em; }
h2 { font-size: 12pt; margin: 1.4em 0 .4em; break-after: avoid; }
header p { margin: 0; color: #333; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; vertical-align: top; padding: 2px 6px 2px 0; border-bottom: 1px solid #ccc;
  overflow-wrap: anywhere; }
th { border-bottom: 1px solid #000; }
td.number, th.number { text-align: right; font-variant-numeric: tabular-nums; }
thead { display: table-header-group; }
tr, svg { break-inside: avoid; }
svg { display: block; width: 100%; height: auto; margin: .3em 0 .6em; }
svg text { font: 11px "DejaVu Sans", Arial, sans-serif; fill: #111; }
svg rect { fill: #4a6fa5; }
p.none { color: #555; }
@page { margin: 12mm; }
@media print {
  body { margin: 0; padding: 0; max-width: none; }
  a { color: inherit; text-decoration: none; }
}
)";

// The chart's geometry, in the SVG's own units (it scales to the page).
constexpr int chart_width = 640;
// The width is shared out as 220 for labels, 350 for bars and 70 for the counts after them.
constexpr int label_width = 220;
constexpr int bar_height = 14;
// From one bar's top to the next: 14 of bar and 4 of space.
constexpr int bar_step = 18;
constexpr int count_room = 70;
constexpr std::size_t label_columns = 32;

// Cuts by columns, not bytes, since SVG text does not wrap: 31 columns and the ellipsis make 32.
// The caller escapes markup only afterwards, so the cut cannot fall inside an entity.
std::string chart_label(const std::string& text) {
    std::string shown = shown_safely(text);
    if (text_columns(shown) <= label_columns) return shown;
    shown.resize(cut_to_columns(shown, label_columns - 1));
    return shown + "\u2026";
}

// Draws one line per row: the label ending left of the bar, the bar, then the count. Three rows
// give a height of 3 * 18 + 4 = 58, with bars starting at 2, 20 and 38.
void append_chart(std::string& out, const report_section& section) {
    const std::int64_t most = largest_count(section);
    const int height = static_cast<int>(section.rows.size()) * bar_step + 4;
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" viewBox=\"0 0 " + std::to_string(chart_width) +
           " " + std::to_string(height) + "\" aria-label=\"";
    append_escaped(out, section.title);
    out += "\">\n";
    const int bar_room = chart_width - label_width - count_room;
    for (std::size_t i = 0; i < section.rows.size(); ++i) {
        const report_row& row = section.rows[i];
        const int y = static_cast<int>(i) * bar_step + 2;
        const std::int64_t count = count_of(section, row);
        // A count of 7 where the largest is 10 gives 7 * 350 / 10 = 245 units. The product is
        // taken in 64 bits, and only the quotient is narrowed.
        const int length = most > 0 ? static_cast<int>(count * bar_room / most) : 0;
        // An SVG text's y is its baseline, here 3 units above the bar's lower edge.
        const std::string text_y = std::to_string(y + bar_height - 3);
        out += "<text x=\"" + std::to_string(label_width - 6) + "\" y=\"" + text_y + "\" text-anchor=\"end\">";
        // Only the group's own label goes into the chart; the other spellings are in the table
        // that follows it.
        append_escaped(out, chart_label(plain_text(section.columns[0], row[0])));
        // A count above 0 always gets a bar at least 1 unit wide: 1 of 1000 would come to 350 /
        // 1000 = 0 and look like no records at all.
        out += "</text><rect x=\"" + std::to_string(label_width) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
               std::to_string(std::max(length, count > 0 ? 1 : 0)) + "\" height=\"" + std::to_string(bar_height) +
               "\"/><text x=\"" + std::to_string(label_width + length + 4) + "\" y=\"" + text_y + "\">" +
               std::to_string(count) + "</text>\n";
    }
    out += "</svg>\n";
}

// The head and the body leave out the spellings column by the same rule; if only one of them did,
// the cells would stand under the wrong headings.
void append_table(std::string& out, const report_section& section) {
    const auto spellings = spellings_at(section);
    out += "<table>\n<thead><tr>";
    for (const report_column& c : section.columns) {
        if (c.kind == cell_kind::spellings) continue;  // with the label
        out += c.kind == cell_kind::number ? "<th class=\"number\">" : "<th>";
        append_escaped(out, c.heading);
        out += "</th>";
    }
    out += "</tr></thead>\n<tbody>\n";
    for (const report_row& row : section.rows) {
        out += "<tr>";
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i == spellings) continue;
            out += section.columns[i].kind == cell_kind::number ? "<td class=\"number\">" : "<td>";
            // The blanks' visible marks can be used whatever the terminal's character set, because
            // the page is always UTF-8.
            append_escaped(out, i == 0 && spellings ? label_for_people(section, row, true)
                                                    : plain_text(section.columns[i], row[i]));
            out += "</td>";
        }
        out += "</tr>\n";
    }
    out += "</tbody>\n</table>\n";
}

// The section's name is written into the id unescaped, so it must hold no quotes or markup. Each
// way out of this function has to close the section element itself.
void append_section(std::string& out, const report_section& section) {
    out += "<section id=\"" + section.name + "\">\n";
    if (section.single()) {
        out += "<h2>";
        append_escaped(out, section.title + ": " + plain_text(section.columns[0], section.rows[0][0]));
        out += "</h2>\n</section>\n";
        return;
    }
    out += "<h2>";
    append_escaped(out, section.title);
    out += "</h2>\n";
    if (section.rows.empty()) {
        out += "<p class=\"none\">None.</p>\n</section>\n";
        return;
    }
    if (section.chart) append_chart(out, section);
    append_table(out, section);
    out += "</section>\n";
}

}  // namespace

std::string render_table(const report_document& document, const table_layout& layout) {
    std::string out;
    table_writer table(layout, out);
    table.line(document.title);
    table.line(shown_safely("Register " + document.directory + ", today " + document.today + ", snapshot " +
                            document.snapshot_time));
    for (const report_section& section : document.sections) table.section(section);
    return out;
}

std::string render_csv(const report_document& document, bool safely) {
    std::string out;
    std::vector<std::string_view> names{"section"};
    for (const report_column& c : document.columns) names.push_back(c.name);
    append_csv_record(out, names);
    // Both vectors are kept across rows so that their storage is reused.
    std::vector<std::string> cells;
    std::vector<std::string_view> values;
    for (const report_section& section : document.sections) {
        for (const report_row& row : section.rows) {
            cells.assign(1, section.name);
            for (const report_column& c : document.columns) {
                const report_cell* cell = cell_for(section, row, c);
                // A column the section lacks and an absent cell both come out empty, so every
                // record has as many fields as the header.
                cells.push_back(cell ? plain_text(c, *cell) : std::string());
                if (safely) cells.back() = shown_safely(cells.back());
            }
            // The views are taken only once the row is complete: a push_back that makes cells grow
            // moves its strings and would leave earlier views dangling.
            values.assign(cells.begin(), cells.end());
            append_csv_record(out, values);
        }
    }
    return out;
}

std::string render_jsonl(const report_document& document) {
    std::string out;
    for (const report_section& section : document.sections) {
        for (const report_row& row : section.rows) {
            out += "{\"section\":";
            append_json_string(out, section.name);
            for (const report_column& c : document.columns) {
                out += ",\"";
                out += c.name;  // plain ASCII names
                out += "\":";
                const report_cell* cell = cell_for(section, row, c);
                // The pointer is tested first, as a section may lack the column; both cases give
                // null, while an empty stored text gives "".
                if (cell == nullptr || !cell->present) {
                    out += "null";
                } else if (c.kind == cell_kind::number) {
                    out += std::to_string(cell->number);
                } else if (c.kind == cell_kind::spellings) {
                    // Serves as the opening bracket before the first text and as the comma before
                    // later ones. If it is still '[' after the loop, nothing was written, and the
                    // whole empty list is added at once.
                    char separator = '[';
                    for (const std::string& t : cell->texts) {
                        out += separator;
                        append_json_string(out, utf8_or_escaped(t));
                        separator = ',';
                    }
                    out += separator == '[' ? "[]" : "]";
                } else {
                    // Covers dates as well as texts, as both are held in the cell's text.
                    append_json_string(out, utf8_or_escaped(cell->text));
                }
            }
            out += "}\n";
        }
    }
    return out;
}

std::string render_html(const report_document& document) {
    // The policy starts from nothing allowed and then admits only what the page itself uses: its
    // inline style and data: images. The empty data: icon keeps a browser from asking a server for
    // one.
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        // Nothing may be fetched or run, whatever a stored text held.
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
        "img-src data:\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<link rel=\"icon\" href=\"data:,\">\n<title>";
    append_escaped(out, document.title);
    out += "</title>\n<style>";
    // Not escaped, because a style element's content is not decoded: an escaped quote around a
    // font's name would break the rule.
    out += page_style;
    out += "</style>\n</head>\n<body>\n<header>\n<h1>";
    append_escaped(out, document.title);
    out += "</h1>\n<p>Register: <span class=\"directory\">";
    append_escaped(out, document.directory);
    out += "</span></p>\n<p>Today: ";
    append_escaped(out, document.today);
    out += " &middot; snapshot taken ";
    append_escaped(out, document.snapshot_time);
    out += "</p>\n</header>\n<main>\n";
    for (const report_section& section : document.sections) append_section(out, section);
    out += "</main>\n</body>\n</html>\n";
    return out;
}
