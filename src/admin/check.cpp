// check: whether a register file is sound.
//
// One pass over a snapshot of `filename` looks at every field of every
// record for its NUL and at every ID; the ID groups (id_groups.hpp) find
// those stored more than once. Problems are printed one a line on standard
// output, then a summary; the status is 1 when there is any problem.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "command.hpp"
#include "export_formats.hpp"
#include "id_groups.hpp"
#include "output.hpp"
#include "record.hpp"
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
    explicit checker(std::size_t records) : ids_(records) {}

    // Looks at a run of records numbered from `first`.
    void look_at(std::span<const rcrd> run, std::uint64_t first) {
        find_not_utf8(run, first, not_utf8_);
        for (std::size_t i = 0; i < run.size(); ++i) {
            if (!fields_end_in_nul(run[i])) report_unended_fields(run[i], first + i);
            const id_key id = key_of(run[i]);
            if (id.empty()) {
                problem("record " + std::to_string(first + i) + ": the ID is empty");
                continue;
            }
            ids_.add(id, first + i);
        }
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
        for (auto& group : shared_groups(ids_.alike_pairs(), id_of)) {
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
        if (not_utf8_.count() > 0) line(not_utf8_note(not_utf8_));
        line(plural(records, "record", "records") + ", " +
             plural(problems_, "problem", "problems"));
    }

    // Everything printed; whether it all reached standard output.
    std::optional<failure> finish() { return out_.finish(); }
    // What was found before the pass failed.
    void print_so_far() { out_.flush(); }

    std::uint64_t problems() const { return problems_; }

private:
    // This program writes zeros after a field's NUL, so the last byte of
    // every field it wrote is zero; only a field whose last byte is not
    // needs a closer look.
    static bool fields_end_in_nul(const rcrd& r) {
        static constexpr auto last_bytes = [] {
            std::array<std::uint16_t, record_field_count> offsets{};
            for (std::size_t i = 0; i < offsets.size(); ++i) {
                offsets[i] = static_cast<std::uint16_t>(record_fields[i].offset + record_fields[i].width - 1);
            }
            return offsets;
        }();
        const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
        unsigned char any = 0;
#pragma GCC unroll 18
        for (std::uint16_t at : last_bytes) any |= bytes[at];
        return any == 0;
    }

    void report_unended_fields(const rcrd& r, std::uint64_t number) {
        const char* bytes = reinterpret_cast<const char*>(&r);
        for (const stored_field& f : record_fields) {
            if (std::memchr(bytes + f.offset, '\0', f.width) != nullptr) continue;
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
    invalid_text_records not_utf8_{5};
    std::uint64_t problems_ = 0;
    text_output out_;
};

// The pass over the snapshot, then the IDs found more than once.
std::optional<failure> check_snapshot(const register_snapshot& snapshot, checker& check,
                                      std::uint64_t& records) {
    record_scanner scan(snapshot.file());
    for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
        check.look_at(run, records + 1);
        records += run.size();
    }
    if (scan.error()) return *scan.error();
    const auto trailing = static_cast<std::size_t>(snapshot.size() - scan.whole_length());
    if (trailing > 0) check.trailing_piece(trailing, records);
    std::optional<io_error> failed;
    check.report_shared_ids([&](std::uint64_t number) {
        rcrd r{};
        const off_t offset = static_cast<off_t>((number - 1) * record_size);
        const ssize_t n = sys.pread(snapshot.file().fd(), &r, record_size, offset);
        if (n != static_cast<ssize_t>(record_size)) {
            failed = io_error{snapshot.file().name(), "read", n < 0 ? errno : EIO};
        }
        return key_of(r);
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
    checker check(snapshot->whole_records());
    std::uint64_t records = 0;
    auto failed = check_snapshot(*snapshot, check, records);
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
