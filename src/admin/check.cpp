// check: whether a register file is sound.
//
// One pass over a snapshot of `filename` (screening_pass.hpp, in parts side by
// side) looks at every field of every record for its NUL and at every ID,
// and flags the records that need a closer look; the register checker
// (register_checker.hpp) then names their problems and notes in record
// order, the trailing piece, and the IDs stored more than once. Problems
// are printed one a line on standard output, then a line for each kind of
// note (each note on its own with --all-notes, none with --quiet), then a
// summary; the status is 1 when there is any problem.
#include <CLI/CLI.hpp>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "as_of.hpp"
#include "base/output.hpp"
#include "base/register_files.hpp"
#include "base/result.hpp"
#include "checking/register_checker.hpp"
#include "checking/screening_pass.hpp"
#include "command.hpp"
#include "exchange/record_text.hpp"
#include "history/history.hpp"
#include "options.hpp"
#include "text.hpp"
#include "time/days.hpp"

namespace {

struct check_settings {
    std::string date_order;
    bool all_notes = false;
    bool quiet = false;
    std::string history;  // with --history: the history checked instead
};
check_settings settings;

// ---------------------------------------------------------------------------
// Notes: what is no problem of the register but worth a look

enum class note_kind { case_twins, end_not_understood, ends_before_start, not_utf8 };

struct note_words {
    // In the summary line: "3 end dates not understood".
    std::string_view counted_one, counted_many;
    // In the kind's own line: "note: 3 records have an end date that is
    // not understood (...)", then `after`.
    std::string_view line_one, line_many;
    std::string_view after;
};
constexpr note_words note_kinds[] = {
    {"group of IDs differing only in case", "groups of IDs differing only in case", "group of IDs differs only in case",
     "groups of IDs differ only in case", ": search shows them together, edit and delete treat them apart"},
    {"end date not understood", "end dates not understood", "record has an end date that is not understood",
     "records have an end date that is not understood", ": --all-notes says why for each"},
    {"punishment ending before it starts", "punishments ending before they start",
     "record has a punishment that ends before it starts", "records have a punishment that ends before it starts",
     ""},
    {"record not valid UTF-8", "records not valid UTF-8", "", "", ""},  // not_utf8_note's own line
};

// check's notes. With --all-notes each is written as it comes, one a line;
// otherwise each kind is summed up in one line, its count and its first
// records, once the pass is done. The summary line counts them by kind.
class check_notes {
public:
    static constexpr std::size_t named = 5;

    check_notes(const check_settings& options, text_output& out) : options_(options), out_(out) {}

    // A note: `entry` names it among the first in its kind's line, `line`
    // is its own line.
    void add(note_kind kind, std::string_view entry, std::string_view line) {
        kind_count& k = kinds_[static_cast<std::size_t>(kind)];
        ++k.count;
        if (options_.quiet) return;
        if (options_.all_notes) {
            out_.text().append(line).append("\n");
            out_.maybe_flush();
        } else if (k.first.size() < named) {
            k.first.emplace_back(entry);
        }
    }
    // The records not valid UTF-8, gathered by the pass's parts.
    void add_not_utf8(const invalid_text_records& records) {
        kinds_[static_cast<std::size_t>(note_kind::not_utf8)].count += records.count();
        if (options_.quiet || records.count() == 0) return;
        if (!options_.all_notes) {
            not_utf8_line_ = not_utf8_note(records);
            return;
        }
        for (const auto& e : records.first()) {
            out_.text() += "note: record " + std::to_string(e.number) + " (ID \"" + e.id + "\"): field " +
                           std::string(record_fields[e.field].name) + " is not valid UTF-8\n";
        }
        out_.text() += "note: " + not_utf8_advice_of(records) + "\n";
    }

    // Each kind's line, once the pass is done.
    void write_summed_up() {
        if (options_.quiet || options_.all_notes) return;
        for (std::size_t i = 0; i < kinds_.size(); ++i) {
            const kind_count& k = kinds_[i];
            if (k.count == 0) continue;
            if (static_cast<note_kind>(i) == note_kind::not_utf8) {
                out_.text() += not_utf8_line_ + "\n";
                continue;
            }
            const note_words& w = note_kinds[i];
            std::string line = "note: " + plural(k.count, w.line_one, w.line_many) + " (";
            for (std::size_t j = 0; j < k.first.size(); ++j) line += (j > 0 ? "; " : "") + k.first[j];
            if (k.count > k.first.size()) line += "; and " + std::to_string(k.count - k.first.size()) + " more";
            out_.text() += line + ")" + std::string(w.after) + "\n";
        }
    }

    // ", 4 notes (3 end dates not understood, 1 ...)", or nothing.
    std::string counted() const {
        std::uint64_t all = 0;
        std::string by_kind;
        for (std::size_t i = 0; i < kinds_.size(); ++i) {
            if (kinds_[i].count == 0) continue;
            all += kinds_[i].count;
            by_kind += (by_kind.empty() ? "" : ", ") +
                       plural(kinds_[i].count, note_kinds[i].counted_one, note_kinds[i].counted_many);
        }
        return all == 0 ? "" : ", " + plural(all, "note", "notes") + " (" + by_kind + ")";
    }

private:
    struct kind_count {
        std::uint64_t count = 0;
        std::vector<std::string> first;
    };
    const check_settings& options_;
    text_output& out_;
    std::array<kind_count, std::size(note_kinds)> kinds_{};
    std::string not_utf8_line_;
};

// A note on a record's dates, not a problem (any text is allowed there):
// an end date that is not understood, or a punishment that ends before it
// starts. Nothing for a blank end date.
void date_note(const rcrd& r, std::uint64_t number, date_order order, check_notes& notes) {
    const std::string_view stored(r.pri_punishmented, strnlen(r.pri_punishmented, sizeof r.pri_punishmented));
    const date_reading end = read_date({r.pri_punishmented, sizeof r.pri_punishmented}, order);
    if (end.problem == date_problem::blank) return;
    const std::string record = "record " + std::to_string(number);
    const std::string id = quoted_safely(stored_id(r));
    if (!end.understood()) {
        const std::string end_text = quoted_safely(stored);
        notes.add(note_kind::end_not_understood, record + ", ID " + id + ", pri_punishmented " + end_text,
                  "note: " + record + " (ID " + id + "): the end date " + end_text + " is not understood (" +
                      std::string(problem_text(end.problem)) + ")");
        return;
    }
    const date_reading start = read_date({r.pri_punishments, sizeof r.pri_punishments}, order);
    if (start.understood() && end.day < start.day) {
        notes.add(note_kind::ends_before_start,
                  record + ", ID " + id + ", ends " + iso_date(end.day) + ", starts " + iso_date(start.day),
                  "note: " + record + " (ID " + id + "): the punishment ends (" + iso_date(end.day) +
                      ") before it starts (" + iso_date(start.day) + ")");
    }
}

// Whether a record needs a date note, without making its text.
bool needs_date_note(const rcrd& r, date_order order) {
    const date_reading end = read_date({r.pri_punishmented, sizeof r.pri_punishmented}, order);
    if (end.problem == date_problem::blank) return false;
    if (!end.understood()) return true;
    const date_reading start = read_date({r.pri_punishments, sizeof r.pri_punishments}, order);
    return start.understood() && end.day < start.day;
}

// A record of the snapshot read again, by its number from 1.
result<rcrd> read_record(const register_snapshot& snapshot, std::uint64_t number) {
    rcrd r{};
    const off_t offset = static_cast<off_t>((number - 1) * record_size);
    const ssize_t n = sys.pread(snapshot.file().fd(), &r, record_size, offset);
    if (n != static_cast<ssize_t>(record_size)) {
        return failure(io_error{snapshot.file().name(), "read", n < 0 ? errno : EIO});
    }
    return r;
}

// What the pass found beside the lines the checker wrote: the records it
// looked at, and those whose text is not valid UTF-8 (the first `named`
// of them named), which each part gathers on its own and which are then
// joined in record order.
struct snapshot_found {
    std::uint64_t records = 0;
    invalid_text_records not_utf8;
};

// The pass, the records it flagged looked at again, then the trailing
// piece and the IDs found more than once. On a failure, what was found
// before it has been printed.
result<snapshot_found> check_snapshot(const register_snapshot& snapshot, register_checker& check,
                                      const pass_plan& plan, date_order order, std::size_t named) {
    std::vector<invalid_text_records> found_by_part(plan.parts, invalid_text_records(named));
    pass_found found = pass_over(
        snapshot.file(), snapshot.size(), plan, check.ids(),
        [order](const rcrd& r) { return needs_date_note(r, order); },
        [&](std::size_t part, std::span<const rcrd> run, std::uint64_t first) {
            find_not_utf8(run, first, found_by_part[part]);
        });
    snapshot_found checked{found.records, invalid_text_records(named)};
    for (const invalid_text_records& part : found_by_part) checked.not_utf8.absorb(part);
    for (std::uint32_t number : found.with_problems) {
        auto r = read_record(snapshot, number);
        if (!r) return r.why();
        check.look_again(*r, number);
    }
    if (found.failed) return *found.failed;
    const auto trailing = static_cast<std::size_t>(snapshot.size() % record_size);
    if (auto failed = check.finish(snapshot.file(), checked.records, trailing)) return failure(*failed);
    return checked;
}

// check --history: every image and step of the history, then a summary.
int check_history(const std::string& path) {
    auto h = history::open_for_reading(path);
    if (!h) {
        report_safely(h.why().sentence);
        return exit_failure;
    }
    text_output out;
    auto found = h->check_everything([&out](std::string_view line) {
        out.text().append(line).append("\n");
        out.maybe_flush();
    });
    if (!found) {
        report_safely(found.why().sentence);
        out.flush();
        return exit_failure;
    }
    out.text() += shown_safely(path) + ": " + plural(found->steps, "step", "steps") + ", " +
                  plural(found->images, "image", "images") + ", " + plural(found->problems, "problem", "problems") +
                  "\n";
    if (auto unwritten = out.finish()) {
        report(unwritten->sentence);
        return exit_failure;
    }
    return found->problems == 0 ? exit_success : exit_failure;
}

const CLI::App* check_app = nullptr;

int run_check() {
    if (check_app->count("--history") > 0) {
        for (const char* option : {"--date-order", "--all-notes", "--quiet"}) {
            if (check_app->count(option) > 0) {
                return usage_failure("check", std::string(option) + " is for the register, not --history");
            }
        }
        return check_history(settings.history.empty() ? history_file_name : settings.history);
    }
    if (settings.all_notes && settings.quiet) {
        return usage_failure("check", "--all-notes and --quiet do not go together: --quiet leaves the notes out");
    }
    auto snapshot = take_snapshot();
    if (!snapshot) return exit_failure;
    if (snapshot->whole_records() > register_checker::most_records) {
        report("filename holds more records than check can count");
        return exit_failure;
    }
    const date_order order = date_order_named(settings.date_order).value_or(date_order::unknown);
    const pass_plan plan = pass_plan::for_records(snapshot->whole_records());
    text_output out;
    check_notes notes(settings, out);
    register_checker check(
        snapshot->whole_records(), plan.parts, plan.part_records,
        [&out](std::string_view line, bool) {
            out.text().append(line).append("\n");
            out.maybe_flush();  // standard output: a failure shows at finish()
        },
        [&notes, order](const rcrd& r, std::uint64_t number) { date_note(r, number, order, notes); });
    check.on_case_twins([&notes](const register_checker::case_twins& twins) {
        notes.add(note_kind::case_twins, "IDs " + twins.ids + ": " + twins.records, register_checker::case_note(twins));
    });
    // Named in check's note: the first few, or every one.
    auto found = check_snapshot(*snapshot, check, plan, order, settings.all_notes ? SIZE_MAX : check_notes::named);
    snapshot.reset();  // the read is done: the session may write again
    if (!found) {
        report(found.why().sentence);
        out.flush();  // what was found before the pass failed
        return exit_failure;
    }
    notes.add_not_utf8(found->not_utf8);
    notes.write_summed_up();
    out.text() += plural(found->records, "record", "records") + ", " + plural(check.problems(), "problem", "problems") +
                  notes.counted() + "\n";
    if (auto unwritten = out.finish()) {
        report(unwritten->sentence);
        return exit_failure;
    }
    return check.problems() == 0 ? exit_success : exit_failure;
}

void add_check_options(CLI::App& command) {
    check_app = &command;
    command.add_option("--history", settings.history,
                       "Check the history instead (FILE, default history.db): every image against the digest "
                       "stored with it, and every step")
        ->option_text("[FILE]")
        ->expected(0, 1);
    add_date_order_option(command, settings.date_order, "");
    command.add_flag("--all-notes", settings.all_notes,
                     "Every note on a line of its own, instead of a line for each kind of note");
    command.add_flag("--quiet", settings.quiet, "Only the problems and the summary line, no note");
    command.footer(
        "Reads filename and prints one line for each problem found (a trailing piece "
        "shorter than a record, a field with no NUL within its width, an empty ID, an "
        "ID stored more than once), then a line for each kind of note, with its count and "
        "its first five records (IDs that differ only in case, end dates not understood, "
        "punishments that end before they start, text that is not valid UTF-8), then a "
        "summary counting the records, the problems and the notes by kind. Exit status 0 "
        "when there is no problem, 1 otherwise. With --history, checks the history instead: "
        "SQLite's check of the file, every image of every step against the digest stored with "
        "it and its ID against its row's, every step's count of records; a line per problem, "
        "then a summary.\n");
}

}  // namespace

const admin_command check_command = {
    "check", "Check that the register is sound", add_check_options, run_check};
