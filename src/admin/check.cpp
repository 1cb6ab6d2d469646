// check: whether a register file is sound.
//
// One pass over a snapshot of `filename` (check_pass.hpp, in parts side by
// side) looks at every field of every record for its NUL and at every ID,
// and flags the records that need a closer look; the register checker
// (register_check.hpp) then names their problems and notes in record
// order, the trailing piece, and the IDs stored more than once. Problems
// are printed one a line on standard output, then a summary; the status is
// 1 when there is any problem.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "check_pass.hpp"
#include "command.hpp"
#include "dates.hpp"
#include "export_formats.hpp"
#include "history.hpp"
#include "output.hpp"
#include "register_check.hpp"
#include "result.hpp"
#include "text.hpp"

namespace {

std::string date_order_name;  // --date-order

std::string quoted(std::string_view stored) { return "\"" + shown_safely(stored) + "\""; }

// A note on a record's dates, not a problem (any text is allowed there):
// an end date that is not understood, or a punishment that ends before it
// starts. Nothing for a blank end date.
std::optional<std::string> date_note(const rcrd& r, date_order order) {
    const std::string_view stored(r.pri_punishmented, sizeof r.pri_punishmented);
    const date_reading end = read_date(stored, order);
    if (end.problem == date_problem::blank) return std::nullopt;
    if (!end.understood()) {
        return "the end date " + quoted(stored.substr(0, strnlen(r.pri_punishmented, stored.size()))) +
               " is not understood (" + std::string(problem_text(end.problem)) + ")";
    }
    const date_reading start = read_date({r.pri_punishments, sizeof r.pri_punishments}, order);
    if (start.understood() && end.day < start.day) {
        return "the punishment ends (" + iso_date(end.day) + ") before it starts (" + iso_date(start.day) + ")";
    }
    return std::nullopt;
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

// The pass, the records it flagged looked at again, then the trailing
// piece and the IDs found more than once. On a failure, what was found
// before it has been printed.
// The records not in UTF-8 are gathered by each part on its own, then
// joined in record order into `not_utf8`.
std::optional<failure> check_snapshot(const register_snapshot& snapshot, register_checker& check,
                                      const pass_plan& plan, date_order order, std::uint64_t& records,
                                      invalid_text_records& not_utf8) {
    std::vector<invalid_text_records> found_by_part(plan.parts, not_utf8);
    pass_found found = pass_over(
        snapshot.file(), snapshot.size(), plan, check.ids(),
        [order](const rcrd& r) { return needs_date_note(r, order); },
        [&](std::size_t part, std::span<const rcrd> run, std::uint64_t first) {
            find_not_utf8(run, first, found_by_part[part]);
        });
    for (const invalid_text_records& part : found_by_part) not_utf8.absorb(part);
    for (std::uint32_t number : found.with_problems) {
        auto r = read_record(snapshot, number);
        if (!r) return r.why();
        check.look_again(*r, number);
    }
    records = found.records;
    if (found.failed) return found.failed;
    const auto trailing = static_cast<std::size_t>(snapshot.size() % record_size);
    if (auto failed = check.finish(snapshot.file(), records, trailing)) return failure(*failed);
    return std::nullopt;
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
std::string history_path;  // --history

int run_check() {
    if (check_app->count("--history") > 0) {
        if (check_app->count("--date-order") > 0) return usage_failure("check", "--date-order is for the register, not --history");
        return check_history(history_path.empty() ? history_file_name : history_path);
    }
    auto snapshot = take_snapshot();
    if (!snapshot) return exit_failure;
    if (snapshot->whole_records() > register_checker::most_records) {
        report("filename holds more records than check can count");
        return exit_failure;
    }
    const date_order order = date_order_named(date_order_name).value_or(date_order::unknown);
    const pass_plan plan = pass_plan::for_records(snapshot->whole_records());
    text_output out;
    register_checker check(
        snapshot->whole_records(), plan.parts, plan.part_records,
        [&out](std::string_view line, bool) {
            out.text().append(line).append("\n");
            out.maybe_flush();  // standard output: a failure shows at finish()
        },
        [&out, order](const rcrd& r, std::uint64_t number) {
            if (auto note = date_note(r, order)) {
                out.text() += "note: record " + std::to_string(number) + " (ID " + quoted(stored_id(r)) +
                              "): " + *note + "\n";
            }
        });
    std::uint64_t records = 0;
    invalid_text_records not_utf8(5);  // named in check's note
    auto failed = check_snapshot(*snapshot, check, plan, order, records, not_utf8);
    snapshot.reset();  // the read is done: the session may write again
    if (failed) {
        report(failed->sentence);
        out.flush();  // what was found before the pass failed
        return exit_failure;
    }
    if (not_utf8.count() > 0) out.text() += not_utf8_note(not_utf8) + "\n";
    out.text() += plural(records, "record", "records") + ", " + plural(check.problems(), "problem", "problems") + "\n";
    if (auto unwritten = out.finish()) {
        report(unwritten->sentence);
        return exit_failure;
    }
    return check.problems() == 0 ? exit_success : exit_failure;
}

void add_check_options(CLI::App& command) {
    check_app = &command;
    command.add_option("--history", history_path,
                       "Check the history instead (FILE, default history.db): every image against the digest "
                       "stored with it, and every step")
        ->option_text("[FILE]")
        ->expected(0, 1);
    command.add_option("--date-order", date_order_name,
                       "Read numeric dates such as 03/04/2025 day first (dmy) or month first (mdy)")
        ->option_text("dmy|mdy")
        ->check(CLI::IsMember({"dmy", "mdy"}));
    command.footer(
        "Reads filename and prints one line for each problem found (a trailing piece "
        "shorter than a record, a field with no NUL within its width, an empty ID, an "
        "ID stored more than once), a note for IDs that differ only in case, for an end "
        "date not understood and for a punishment that ends before it starts, then a "
        "summary. With --history, checks the history instead: SQLite's check of the file, "
        "every image of every step against the digest stored with it and its ID against its "
        "row's, every step's count of records; a line per problem, then a summary. Exit status "
        "0 when there is no problem, 1 otherwise.\n");
}

}  // namespace

const admin_command check_command = {
    "check", "Check that the register is sound", add_check_options, run_check};
