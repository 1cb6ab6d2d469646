// check: whether a register file is sound.
//
// One pass over a snapshot of `filename` (check_pass.hpp, in parts side by
// side) looks at every field of every record for its NUL and at every ID;
// the ID groups (id_groups.hpp) find those stored more than once. Problems
// are printed one a line on standard output, then a summary; the status is
// 1 when there is any problem.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "check_pass.hpp"
#include "command.hpp"
#include "id_groups.hpp"
#include "output.hpp"
#include "record.hpp"
#include "result.hpp"
#include "text.hpp"

namespace {

std::string quoted_id(std::string_view stored) { return "\"" + shown_safely(stored) + "\""; }

std::string record_list(const std::vector<std::uint64_t>& records) {
    std::string text = records.size() == 1 ? "record " : "records ";
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(records[i]);
    }
    return text;
}

class checker {
public:
    checker(std::size_t records, const pass_plan& plan)
        : ids_(records, plan.parts, plan.part_records), plan_(plan) {}

    id_collector& ids() { return ids_; }

    // The problems of a record a part noted.
    void record_problems(const rcrd& r, std::uint64_t number) {
        report_unended_fields(r, number);
        if (key_of(r).empty()) problem("record " + std::to_string(number) + ": the ID is empty");
        out_.maybe_flush();  // standard output: a failure shows at finish()
    }

    void trailing_piece(std::size_t bytes, std::uint64_t records) {
        problem("a trailing piece of " + plural(bytes, "byte", "bytes") + " after " +
                (records == 0 ? std::string("the start of the file")
                              : "record " + std::to_string(records)) +
                " is not a record");
    }

    // Duplicate IDs and case-only twins, once the pass is done; `id_of`
    // reads a record's ID back from the snapshot.
    template <typename IdOf>
    void report_shared_ids(IdOf id_of) {
        std::vector<std::string> notes;
        for (auto& group : shared_groups(ids_.alike_pairs(plan_.parts), id_of)) {
            // Exact duplicates within the group; each distinct ID in the
            // order of its first record.
            std::vector<id_key> distinct;
            std::vector<std::vector<std::uint64_t>> holders;
            for (const id_holder& h : group) {
                auto at = std::find(distinct.begin(), distinct.end(), h.id);
                if (at == distinct.end()) {
                    distinct.push_back(h.id);
                    holders.push_back({h.record});
                } else {
                    holders[static_cast<std::size_t>(at - distinct.begin())].push_back(h.record);
                }
            }
            for (std::size_t i = 0; i < distinct.size(); ++i) {
                if (holders[i].size() < 2) continue;
                problem("ID " + quoted_id(id_text(distinct[i])) + " is stored " +
                        std::to_string(holders[i].size()) + " times: " + record_list(holders[i]));
            }
            if (distinct.size() > 1) notes.push_back(case_note(distinct, group));
        }
        for (const std::string& note : notes) line(note);
    }

    void summary(std::uint64_t records) {
        line(plural(records, "record", "records") + ", " +
             plural(problems_, "problem", "problems"));
    }

    // Everything printed; whether it all reached standard output.
    std::optional<failure> finish() { return out_.finish(); }
    // What was found before the pass failed.
    void print_so_far() { out_.flush(); }

    std::uint64_t problems() const { return problems_; }

private:
    void report_unended_fields(const rcrd& r, std::uint64_t number) {
        for (const stored_field& f : record_fields) {
            if (field_ends_in_nul(r, f)) continue;
            problem("record " + std::to_string(number) + " (ID " + quoted_id(stored_id(r)) +
                    "): field " + std::string(f.name) + " has no NUL within its " +
                    std::to_string(f.width) + " bytes");
        }
    }

    static std::string case_note(const std::vector<id_key>& distinct,
                                 const std::vector<id_holder>& group) {
        std::string text = "note: IDs ";
        for (std::size_t i = 0; i < distinct.size(); ++i) {
            if (i > 0) text += ", ";
            text += quoted_id(id_text(distinct[i]));
        }
        std::vector<std::uint64_t> records;
        for (const id_holder& h : group) records.push_back(h.record);
        std::sort(records.begin(), records.end());
        return text + " differ only in case (" + record_list(records) +
               "): search shows them together, edit and delete treat them apart";
    }

    void problem(const std::string& text) {
        ++problems_;
        line(text);
    }
    void line(const std::string& text) {
        out_.text() += text;
        out_.text() += '\n';
    }

    id_collector ids_;
    pass_plan plan_;
    std::uint64_t problems_ = 0;
    text_output out_;
};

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

// The pass, the problems of the records it noted, then the trailing piece
// and the IDs found more than once. On a failure, what was found before it
// is reported.
std::optional<failure> check_snapshot(const register_snapshot& snapshot, checker& check,
                                      const pass_plan& plan, std::uint64_t& records) {
    pass_found found = pass_over(snapshot.file(), snapshot.size(), plan, check.ids());
    for (std::uint32_t number : found.with_problems) {
        auto r = read_record(snapshot, number);
        if (!r) return r.why();
        check.record_problems(*r, number);
    }
    records = found.records;
    if (found.failed) return found.failed;
    const auto trailing = static_cast<std::size_t>(snapshot.size() % record_size);
    if (trailing > 0) check.trailing_piece(trailing, records);
    std::optional<failure> failed;
    check.report_shared_ids([&](std::uint64_t number) {
        auto r = read_record(snapshot, number);
        if (r) return key_of(*r);
        if (!failed) failed = r.why();
        return id_key{};
    });
    return failed;
}

int run_check() {
    auto snapshot = take_snapshot();
    if (!snapshot) return exit_failure;
    if (snapshot->whole_records() >= UINT32_MAX) {
        report("filename holds more records than check can count");
        return exit_failure;
    }
    const pass_plan plan = pass_plan::for_records(snapshot->whole_records());
    checker check(snapshot->whole_records(), plan);
    std::uint64_t records = 0;
    auto failed = check_snapshot(*snapshot, check, plan, records);
    snapshot.reset();  // the read is done: the session may write again
    if (failed) {
        report(failed->sentence);
        check.print_so_far();
        return exit_failure;
    }
    check.summary(records);
    if (auto unwritten = check.finish()) {
        report(unwritten->sentence);
        return exit_failure;
    }
    return check.problems() == 0 ? exit_success : exit_failure;
}

void add_check_options(CLI::App& command) {
    command.footer(
        "Reads filename and prints one line for each problem found (a trailing piece "
        "shorter than a record, a field with no NUL within its width, an empty ID, an "
        "ID stored more than once), a note for IDs that differ only in case, then a "
        "summary. Exit status 0 when there is no problem, 1 otherwise.\n");
}

}  // namespace

const admin_command check_command = {
    "check", "Check that the register is sound", add_check_options, run_check};
