// The reports' engine: one pass over a snapshot of the register gathers
// what a report asks (releases due, overdue, counts of a field's texts, a
// summary) into a document of sections, which the renderers
// (report_render.hpp) turn into a table, CSV, JSON Lines or a page.
//
// Memory: releases and overdue keep the records they list; counts and the
// summary keep one entry per distinct text counted, never the register.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record.hpp"
#include "reports/report_groups.hpp"
#include "storage.hpp"
#include "time/days.hpp"

// ---------------------------------------------------------------------------
// The document

// How a column's cells are written: stored or made text (shown safely to
// people, escaped in every format), a number, a date (ISO 8601), or a list
// of texts (the other spellings a group holds: after the group's label
// for people, a list for machines).
enum class cell_kind { text, number, date, spellings };

struct report_column {
    std::string_view name;     // for machines: the CSV header, the JSON key
    std::string_view heading;  // for people
    cell_kind kind;
};

// A cell; a number or a date may be absent (empty in CSV, null in JSON).
struct report_cell {
    std::string text;  // the text, or the date as ISO 8601
    std::int64_t number = 0;
    bool present = true;
    std::vector<std::string> texts;  // a list's

    static report_cell of_text(std::string_view text) { return {std::string(text), 0, true, {}}; }
    static report_cell of_number(std::int64_t n) { return {{}, n, true, {}}; }
    static report_cell of_date(day_number day) { return {iso_date(day), 0, true, {}}; }
    static report_cell of_texts(std::vector<std::string> texts) { return {{}, 0, true, std::move(texts)}; }
    static report_cell absent() { return {{}, 0, false, {}}; }
};

using report_row = std::vector<report_cell>;

struct report_section {
    std::string name;   // for machines: the `section` column
    std::string title;  // for people
    std::vector<report_column> columns;  // what people see, in order
    std::vector<report_row> rows;        // a cell per column
    // A bar chart of the last number column (a count) against the first
    // (its label).
    bool chart = false;
    // A section of one number, shown as "title: number".
    bool single() const { return columns.size() == 1 && rows.size() == 1; }
};

struct report_document {
    std::string title;
    std::string directory;      // the register's directory
    std::string today;          // ISO 8601
    std::string snapshot_time;  // local time the snapshot was taken
    // Every column of every section in the order machines get them; a
    // section's rows leave out those it has not.
    std::vector<report_column> columns;
    std::vector<report_section> sections;
};

// ---------------------------------------------------------------------------
// What to report

enum class report_kind { releases, overdue, counts, summary };

struct report_request {
    report_kind kind = report_kind::summary;
    date_order order = date_order::unknown;
    day_number today = 0;
    day_number from = 0, to = 0;  // releases: the days, both included
    std::size_t field = 0;        // counts: an index into record_fields
    std::size_t top = 0;          // counts: at most this many texts; 0 for all
    // counts and the summary: texts counted as stored, not grouped as find
    // compares them; and an office's map of texts into groups, if any.
    bool as_stored = false;
    const text_map* map = nullptr;
};

// The age bands counts gives for pri_age: "under 20", "20-29", ..., "not
// a number" for a text that is not one, and "(blank)" for none.
std::string age_band(std::string_view age);

// Counts of texts, one entry per distinct text.
class text_tally {
public:
    void add(std::string_view text, std::uint64_t count = 1);
    // Adds the counts of another tally.
    void merge(const text_tally& other);
    std::size_t distinct() const { return entries_.size(); }
    using entry = spelling_count;
    // Most first, ties in text order (byte order).
    std::vector<entry> most_first() const;

private:
    struct slot_entry {
        std::string text;
        std::uint64_t count;
        std::size_t hash;
    };
    void grow();
    std::vector<slot_entry> entries_;
    std::vector<std::uint32_t> slots_;  // an entry's index + 1; 0 for an empty slot
};

// Reads every whole record of the snapshot once and builds the report's
// sections and columns (the heading's fields are the caller's).
std::optional<io_error> build_report(const register_snapshot& snapshot, const report_request& request,
                                     report_document& document);
