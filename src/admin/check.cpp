// check: whether a register file is sound.
//
// One pass over a snapshot of `filename` looks at every field of every
// record for its NUL and at every ID (register_check.hpp); the ID groups
// find those stored more than once. Problems are printed one a line on
// standard output, then a summary; the status is 1 when there is any
// problem.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "command.hpp"
#include "dates.hpp"
#include "output.hpp"
#include "register_check.hpp"
#include "text.hpp"

namespace {

std::string date_order_name;  // --date-order

std::string quoted(std::string_view stored) { return "\"" + shown_safely(stored) + "\""; }

// Notes, not problems (any text is allowed there): an end date that is
// not understood, and a punishment that ends before it starts.
void note_dates(const rcrd& r, std::uint64_t number, date_order order, text_output& out) {
    const std::string_view stored(r.pri_punishmented, sizeof r.pri_punishmented);
    const date_reading end = read_date(stored, order);
    if (end.problem == date_problem::blank) return;
    const auto about = [&] {
        return "note: record " + std::to_string(number) + " (ID " + quoted(stored_id(r)) + "): ";
    };
    if (!end.understood()) {
        out.text() += about() + "the end date " +
                      quoted(stored.substr(0, strnlen(r.pri_punishmented, stored.size()))) +
                      " is not understood (" + std::string(problem_text(end.problem)) + ")\n";
        return;
    }
    const date_reading start = read_date({r.pri_punishments, sizeof r.pri_punishments}, order);
    if (start.understood() && end.day < start.day) {
        out.text() += about() + "the punishment ends (" + iso_date(end.day) + ") before it starts (" +
                      iso_date(start.day) + ")\n";
    }
}

// The pass over the snapshot, then the IDs found more than once.
std::optional<failure> check_snapshot(const register_snapshot& snapshot, register_checker& check,
                                      std::uint64_t& records) {
    record_scanner scan(snapshot.file());
    for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
        check.look_at(run, records + 1);
        records += run.size();
    }
    if (scan.error()) return *scan.error();
    const auto trailing = static_cast<std::size_t>(snapshot.size() - scan.whole_length());
    if (auto failed = check.finish(snapshot.file(), records, trailing)) return *failed;
    return std::nullopt;
}

int run_check() {
    auto snapshot = take_snapshot();
    if (!snapshot) return exit_failure;
    if (snapshot->whole_records() > register_checker::most_records) {
        report("filename holds more records than check can count");
        return exit_failure;
    }
    text_output out;
    const date_order order = date_order_named(date_order_name).value_or(date_order::unknown);
    register_checker check(
        snapshot->whole_records(),
        [&out](std::string_view line, bool) {
            out.text().append(line).append("\n");
            out.maybe_flush();  // standard output: a failure shows at finish()
        },
        [&out, order](const rcrd& r, std::uint64_t number) { note_dates(r, number, order, out); });
    std::uint64_t records = 0;
    auto failed = check_snapshot(*snapshot, check, records);
    snapshot.reset();  // the read is done: the session may write again
    if (failed) {
        report(failed->sentence);
        out.flush();  // what was found before the pass failed
        return exit_failure;
    }
    out.text() += plural(records, "record", "records") + ", " + plural(check.problems(), "problem", "problems") + "\n";
    if (auto unwritten = out.finish()) {
        report(unwritten->sentence);
        return exit_failure;
    }
    return check.problems() == 0 ? exit_success : exit_failure;
}

void add_check_options(CLI::App& command) {
    command.add_option("--date-order", date_order_name,
                       "Read numeric dates such as 03/04/2025 day first (dmy) or month first (mdy)")
        ->option_text("dmy|mdy")
        ->check(CLI::IsMember({"dmy", "mdy"}));
    command.footer(
        "Reads filename and prints one line for each problem found (a trailing piece "
        "shorter than a record, a field with no NUL within its width, an empty ID, an "
        "ID stored more than once), a note for IDs that differ only in case, for an end "
        "date not understood and for a punishment that ends before it starts, then a "
        "summary. Exit status 0 when there is no problem, 1 otherwise.\n");
}

}  // namespace

const admin_command check_command = {
    "check", "Check that the register is sound", add_check_options, run_check};
