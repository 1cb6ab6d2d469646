// find: every record holding a text, ignoring case and accents
// (find_scan.hpp searches, in parts side by side), as a table of a few
// fields or as the export's CSV, in record order. Its status is grep's: 0
// found, 1 none, 2 trouble.
#include <CLI/CLI.hpp>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "as_of.hpp"
#include "base/output.hpp"
#include "base/table_text.hpp"
#include "command.hpp"
#include "console.hpp"
#include "exchange/export_formats.hpp"
#include "record.hpp"
#include "search/find_scan.hpp"
#include "side_by_side.hpp"
#include "text.hpp"

namespace {

struct find_settings {
    std::string field;  // a field's name, or empty for any field
    std::string format = "table";
    bool exact = false;  // the whole field
    std::string text;
    as_of_settings as_of;
};
find_settings settings;
const CLI::App* find_app = nullptr;

// ---------------------------------------------------------------------------
// The table

// The table's columns after the record number: each as wide as the longest
// text the menu program stores in its field.
const std::array<std::size_t, 5> table_fields = {
    *field_named("pri_id"), *field_named("pri_name"), *field_named("pri_age"),
    *field_named("pri_crime"), *field_named("pri_punishmented")};
// The header row's names, the record number's first; shown on a terminal
// only, so that a pipe gets the records alone.
constexpr std::array<std::string_view, 6> table_header = {"No.", "ID", "NAME", "AGE", "CRIME", "ENDS"};

// The columns that give up room on a narrow terminal (NAME and CRIME),
// and the least each keeps.
constexpr std::array<bool, table_fields.size()> narrows = {false, true, false, true, false};
constexpr std::size_t narrowest = 6;

// Each column as wide as the longest text the menu program stores in its
// field; where the terminal is narrower than the whole row, NAME and CRIME
// give up room first, in proportion to their widths, so that every column
// stays on the screen.
std::array<std::size_t, table_fields.size()> column_widths(std::size_t number_width, std::optional<int> terminal) {
    std::array<std::size_t, table_fields.size()> widths{};
    std::size_t row = number_width, narrowing = 0;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        widths[i] = record_fields[table_fields[i]].width - 1;
        row += column_gap.size() + widths[i];
        if (narrows[i]) narrowing += widths[i];
    }
    if (!terminal || static_cast<std::size_t>(std::max(*terminal, 0)) >= row) return widths;
    const std::size_t fixed = row - narrowing;
    const std::size_t room = static_cast<std::size_t>(*terminal) > fixed ? static_cast<std::size_t>(*terminal) - fixed : 0;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        if (narrows[i]) widths[i] = std::max(narrowest, widths[i] * room / narrowing);
    }
    return widths;
}

class table_writer final : public record_writer {
public:
    explicit table_writer(std::size_t records) : terminal_(out_.to_terminal()) {
        std::size_t number_width = std::to_string(std::max<std::size_t>(records, 1)).size();
        if (terminal_) number_width = std::max(number_width, table_header[0].size());
        const std::optional<int> terminal = terminal_width();
        const auto widths = column_widths(number_width, terminal);
        columns_[0] = {number_width, true, false};
        for (std::size_t i = 0; i < widths.size(); ++i) columns_[i + 1] = {widths[i], false, true};
        if (terminal) line_width_ = static_cast<std::size_t>(*terminal);
    }

    std::optional<failure> write(std::uint64_t number, const field_values& values) override {
        if (terminal_ && !headed_) {
            headed_ = true;
            add_line(table_header[0], {table_header.begin() + 1, table_header.end()});
        }
        std::array<std::string_view, table_fields.size()> shown;
        std::array<std::string, table_fields.size()> safe;
        for (std::size_t i = 0; i < table_fields.size(); ++i) {
            shown[i] = values[table_fields[i]];
            if (terminal_) shown[i] = safe[i] = shown_safely(shown[i]);
        }
        add_line(std::to_string(number), shown);
        return out_.maybe_flush();
    }

    std::optional<failure> finish() override { return out_.finish(); }

private:
    // One line of the table: the number right-aligned, then each column's
    // text cut to the column and padded to it, the line cut at the
    // terminal's width.
    void add_line(std::string_view number, std::span<const std::string_view> texts) {
        std::array<std::string_view, table_fields.size() + 1> cells;
        cells[0] = number;
        std::copy(texts.begin(), texts.end(), cells.begin() + 1);
        out_.text() += table_line(cells_in_columns(cells, columns_), line_width_);
        out_.text() += '\n';
    }

    text_output out_;
    bool terminal_;
    bool headed_ = false;
    // The number's column, then the fields'; the line's most, at a terminal.
    std::array<text_column, table_fields.size() + 1> columns_{};
    std::optional<std::size_t> line_width_;
};

// ---------------------------------------------------------------------------

// The search in parts side by side (storage.hpp's pass_plan), every record found
// handed to the writer in record order: a part writes what it finds only
// while it has the turn, and keeps it until then, waiting for the turn
// once it keeps `most_kept` records, so that memory stays bounded however
// many records match.
class parallel_find {
public:
    static constexpr std::size_t most_kept = record_scanner::run_records;

    parallel_find(const register_snapshot& snapshot, const text_finder& finder, record_writer& writer)
        : snapshot_(snapshot),
          plan_(pass_plan::for_records(snapshot.whole_records())),
          finder_(finder),
          writer_(writer),
          text_(record_text::form::as_stored, std::nullopt) {}

    result<std::uint64_t> run() {
        std::vector<std::optional<failure>> failed(plan_.parts);
        side_by_side(plan_.parts, [&](std::size_t part) { search_part(part, failed[part]); });
        for (auto& f : failed) {
            if (f) return *f;
        }
        return found_;
    }

private:
    struct kept_record {
        std::uint64_t number;
        rcrd image;
    };

    void search_part(std::size_t part, std::optional<failure>& failed) {
        const text_finder finder = finder_;  // its folding buffer is its own
        const off_t from = plan_.part_start(part);
        const off_t to = plan_.part_end(part, static_cast<off_t>(snapshot_.whole_records() * record_size));
        std::vector<kept_record> kept;
        record_scanner scan(snapshot_.file(), from, to);
        auto first = static_cast<std::uint64_t>(from) / record_size + 1;
        for (auto run = scan.next_run(); !run.empty() && !stopped_.load(); run = scan.next_run()) {
            finder.search(run, [&](const rcrd& r) {
                const std::uint64_t number = first + static_cast<std::uint64_t>(&r - run.data());
                if (turns_.has_turn(part)) {
                    hand_over(kept);
                    write(number, r);
                    return;
                }
                kept.push_back({number, r});
                if (kept.size() < most_kept) return;
                turns_.wait_for(part);
                hand_over(kept);
            });
            first += run.size();
        }
        if (scan.error()) {
            failed = failure(*scan.error());
        } else if (scan.whole_length() != to && !stopped_.load()) {
            failed = failure(io_error{snapshot_.file().name(), "read", EIO});  // cut short under the lock
        }
        turns_.wait_for(part);
        hand_over(kept);
        // What lies after a failed part is not written.
        if (failed) stopped_.store(true);
        turns_.pass_on(part);
    }

    // Only the part that has the turn writes.
    void write(std::uint64_t number, const rcrd& r) {
        if (stopped_.load()) return;
        text_.prepare(r, values_);  // as stored: nothing to refuse
        // Standard output: a failure shows when the writer finishes.
        (void)writer_.write(number, values_);
        ++found_;
    }

    void hand_over(std::vector<kept_record>& kept) {
        for (const kept_record& k : kept) write(k.number, k.image);
        kept.clear();
    }

    const register_snapshot& snapshot_;
    const pass_plan plan_;
    const text_finder& finder_;
    record_writer& writer_;
    part_turns turns_;
    std::atomic<bool> stopped_{false};
    // Used by the part that has the turn.
    record_text text_;
    field_values values_;
    std::uint64_t found_ = 0;
};

int run_find() {
    if (auto wrong = check_as_of(settings.as_of, *find_app)) return usage_failure("find", wrong->sentence);
    auto snapshot = register_to_read(settings.as_of);
    if (!snapshot) return exit_trouble;
    const text_finder finder(settings.text, field_named(settings.field),
                             settings.exact ? text_finder::match::whole_field : text_finder::match::within);
    std::unique_ptr<record_writer> writer;
    if (settings.format == "csv") {
        writer = make_csv_writer(std::nullopt, false);
    } else {
        writer = std::make_unique<table_writer>(snapshot->whole_records());
    }
    auto found = parallel_find(*snapshot, finder, *writer).run();
    if (!found) report(found.why().sentence);
    snapshot.reset();
    if (auto unwritten = writer->finish()) {
        report(unwritten->sentence);
        return exit_trouble;
    }
    if (!found) return exit_trouble;
    return *found > 0 ? exit_success : exit_failure;
}

void add_find_options(CLI::App& command) {
    find_app = &command;
    std::vector<std::string> names;
    for (const stored_field& f : record_fields) names.emplace_back(f.name);
    command.add_option("--field", settings.field, "Look only in the field NAME")
        ->option_text("NAME")
        ->check(CLI::IsMember(names));
    command.add_option("--format", settings.format,
                       "table: record number, ID, name, age, crime, end of punishment; "
                       "csv: all eighteen fields, with a header row")
        ->option_text("table|csv")
        ->check(CLI::IsMember({"table", "csv"}));
    command.add_flag("--exact", settings.exact, "Match a whole field: its whole text is TEXT");
    command.add_option("TEXT", settings.text, "The text to look for")->required()->type_name("");
    add_as_of_options(command, settings.as_of);
    command.footer(
        "Prints every record holding TEXT in any field (or in the field NAME), in "
        "register order, ignoring case and accents: Núñez, NUNEZ and nunez find each "
        "other (fields that are not UTF-8 ignore the case of ASCII letters only). On a "
        "terminal the table has a header row. Exit status 0 when a record matched, 1 "
        "when none did, 2 on trouble (no register, a read error).\n");
}

}  // namespace

const admin_command find_command = {"find", "Find the records holding a text", add_find_options,
                                    run_find};
