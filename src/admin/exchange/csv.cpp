/*
 * Writes CSV fields and records, and reads rows back from an input_buffer that may hold only part
 * of the input. next() hands the bytes held to parse_row(), which finds a row, reports an error or
 * asks for more; after more is read, the same row is parsed again from its start. Input is
 * consumed only when a row is complete, which is what makes parsing again possible. A row's values
 * are views into the reader's own storage, which the next parse overwrites.
 */
#include "exchange/csv.hpp"

#include <algorithm>
#include <array>

#include "exchange/input_buffer.hpp"
#include "record.hpp"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool looks_like_formula(std::string_view value) {
    return !value.empty() && std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos;
}

// The bytes that make a field need quotes wherever they are. A table, not
// find_first_of: every field of an export passes through here.
constexpr std::array<bool, 256> quoted_bytes = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : {',', '"', '\r', '\n'}) table[c] = true;
    return table;
}();

bool needs_quotes(std::string_view value) {
    // The empty test must come first, as front() and back() need at least one character.
    if (value.empty() || is_blank(value.front()) || is_blank(value.back())) return true;
    for (char c : value) {
        // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
        if (quoted_bytes[static_cast<unsigned char>(c)]) return true;
    }
    return false;
}

}  // namespace

void append_csv_field(std::string& out, std::string_view value) {
    if (!needs_quotes(value)) {
        out += value;
        return;
    }
    out += '"';
    // Each pass copies up to and including a quote, then adds a second one; what follows the last
    // quote is appended after the loop. The value a"b becomes "a""b".
    for (std::size_t quote; (quote = value.find('"')) != std::string_view::npos;) {
        out += value.substr(0, quote + 1);
        out += '"';
        value.remove_prefix(quote + 1);
    }
    out += value;
    out += '"';
}

bool needs_spreadsheet_guard(std::string_view value) {
    // Leading ' marks are skipped before the test, so '=1 needs a guard just as =1 does. For a
    // value of nothing but ' marks the search gives npos, which min() brings down to the size,
    // since substr() throws past the end.
    return looks_like_formula(value.substr(std::min(value.find_first_not_of('\''), value.size())));
}

// Empty pieces are kept: "a,,b" gives three pieces, "a," gives two, and an empty text gives one.
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find_first_of(separators, start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

bool looks_like_csv_header(std::string_view line) {
    // CR is a separator here so that the last name on a line ended by CR LF is looked up without
    // it.
    for (std::string_view piece : split(line, ",;\t\r")) {
        if (field_named(piece)) return true;
    }
    return false;
}

void append_csv_record(std::string& out, std::span<const std::string_view> fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ',';
        append_csv_field(out, fields[i]);
    }
    out += "\r\n";
}

// ---------------------------------------------------------------------------
// Reading

csv_reader::csv_reader(input_buffer& input, char delimiter) : input_(input), delimiter_(delimiter) {
    for (char c : {delimiter, '"', '\r', '\n'}) value_enders_[static_cast<unsigned char>(c)] = true;
    // One read may bring fewer than three bytes, too few to recognise the mark.
    while (input_.held().size() < 3 && input_.read_more()) {
    }
    // A byte-order mark is no part of the first column's name.
    byte_order_mark_ = input_.held().starts_with("\xEF\xBB\xBF");
    if (byte_order_mark_) input_.consume(3);
}

// Parses one row from the start of the text, a value and what follows it on each pass of the outer
// loop. `used` is set only when a row is found. The state is cleared on entry because a row that
// needed more input is parsed afresh.
csv_reader::outcome csv_reader::parse_row(std::string_view text, bool at_end, std::size_t& used,
                                          std::size_t& lines) {
    bytes_.clear();
    spans_.clear();
    count_ = 0;
    lines = 0;
    std::size_t at = 0;
    for (;;) {
        const std::size_t start = bytes_.size();
        // Values past the limit are still parsed, so the count and the row's end stay right; only
        // their bytes are dropped.
        const bool keeping = count_ < limit_;
        if (at < text.size() && text[at] == '"') {
            // Quoted: up to the closing quote; a quote inside is written twice.
            ++at;
            for (;;) {
                std::size_t quote = text.find('"', at);
                if (quote == std::string_view::npos) {
                    if (!at_end) return outcome::need_more;
                    // The line given is where the row starts, not where the input ran out.
                    error_ = "line " + std::to_string(line_) + ": a quoted value is not closed";
                    return outcome::malformed;
                }
                std::string_view piece = text.substr(at, quote - at);
                // Line feeds inside quotes belong to the value but still count as lines, so later
                // rows and errors keep the right line number.
                for (char c : piece) lines += c == '\n';
                if (keeping) bytes_ += piece;
                at = quote + 1;
                if (at < text.size() && text[at] == '"') {
                    if (keeping) bytes_ += '"';
                    ++at;
                    continue;
                }
                // A quote at the end of what is held may be the first half of a doubled one, so it
                // cannot be taken as closing yet.
                if (at == text.size() && !at_end) return outcome::need_more;
                break;
            }
        } else {
            std::size_t stop = at;
            // The outer loop exists for a CR without a LF: continue steps past it and the scan
            // goes on, leaving it in the value.
            for (;; ++stop) {
                while (stop < text.size() && !value_enders_[static_cast<unsigned char>(text[stop])]) ++stop;
                // A CR is text unless a LF follows (then the row ends).
                if (stop + 1 < text.size() && text[stop] == '\r' && text[stop + 1] != '\n') continue;
                break;
            }
            if (stop < text.size() && text[stop] == '"') {
                error_ = "line " + std::to_string(line_ + lines) +
                         ": a quote inside a value that does not start with one";
                return outcome::malformed;
            }
            // The end of what is held, or a CR there that may be the first
            // half of a CR LF.
            if (stop + 1 >= text.size() && !at_end) return outcome::need_more;
            if (keeping) bytes_ += text.substr(at, stop - at);
            at = stop;
        }
        // Offsets are stored rather than views, because bytes_ may move in memory as it grows.
        if (keeping) spans_.emplace_back(start, bytes_.size() - start);
        ++count_;
        // Reached only at the true end of the input, as the checks above ask for more otherwise.
        // The last row therefore needs no line end.
        if (at == text.size()) {
            used = at;
            return outcome::row;
        }
        if (text[at] == delimiter_) {
            ++at;
            // Another value follows even when nothing is left, so "a," at the end of the input
            // gives two values, the second empty.
            continue;
        }
        // A CR at the end of what is held may be the first half of a CR LF.
        if (text[at] == '\r' && at + 1 == text.size() && !at_end) return outcome::need_more;
        if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
        if (text[at] == '\n') {
            used = at + 1;
            ++lines;
            return outcome::row;
        }
        error_ = "line " + std::to_string(line_ + lines) +
                 ": text after a quoted value's closing quote";
        return outcome::malformed;
    }
}

// True means that at least one read succeeded, even if the size never doubled, so parsing again is
// worthwhile.
bool csv_reader::read_much_more() {
    const std::size_t before = input_.held().size();
    bool more = false;
    while (input_.read_more()) {
        more = true;
        if (input_.held().size() >= 2 * before) break;
    }
    return more;
}

namespace {

// True for an empty text too, so a line with nothing on it counts as blank.
bool only_blanks(std::string_view text) {
    return text.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

bool csv_reader::next(csv_row& row) {
    // An error is final: later calls return false and the first message stays.
    if (error_) return false;
    for (;;) {
        std::string_view text = input_.held();
        if (text.empty() && !input_.read_more()) break;
        text = input_.held();
        std::size_t used = 0, lines = 0;
        switch (parse_row(text, input_.at_end(), used, lines)) {
            case outcome::malformed: return false;
            case outcome::need_more:
                if (read_much_more()) continue;
                // This leaves only the switch; the break after it ends the loop, and the input's
                // error is copied below.
                if (input_.error()) break;
                if (input_.full()) {
                    error_ = "line " + std::to_string(line_) + ": a row longer than " +
                             input_.limit_text();
                    return false;
                }
                continue;  // at the end now: the row is parsed as it stands
            case outcome::row:
                input_.consume(used);
                row.line = line_;
                line_ += lines;
                row.values.clear();
                for (auto [start, length] : spans_) {
                    row.values.emplace_back(bytes_.data() + start, length);
                }
                row.count = count_;
                // One value, not quoted (a quoted value keeps its quotes in
                // the text), of blanks only.
                row.blank = count_ == 1 && text.front() != '"' && !row.values.empty() &&
                            only_blanks(row.values.front());
                return true;
        }
        break;
    }
    // At a plain end of input error_ stays empty, which is how a caller tells the end from a
    // failure.
    if (input_.error()) error_ = *input_.error();
    return false;
}
