/*
 * Turns what is wrong with a register's records into lines for the sink and counts the problems
 * among them. Records arrive by one of two routes: look_at checks each one and gathers its ID, or
 * a pass in parts fills ids() and only flagged records come through look_again. Either way finish
 * comes last, since IDs can be compared only once all are gathered; it reads the records concerned
 * back from the file. Notes reach the sink too but leave the count alone.
 */
#include "checking/register_checker.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/messages.hpp"
#include "checking/screening_pass.hpp"
#include "ids/id_groups.hpp"
#include "text.hpp"

namespace {

// Gives "record 3" for one number and "records 1, 3" for several.
std::string record_list(const std::vector<std::uint64_t>& records) {
    std::string text = records.size() == 1 ? "record " : "records ";
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(records[i]);
    }
    return text;
}

}  // namespace

class register_checker::state {
public:
    state(std::size_t records, std::size_t parts, std::size_t part_records, sink out, record_note note)
        : ids_(records, parts, part_records), parts_(parts), out_(std::move(out)), note_(std::move(note)) {}

    id_collector& ids() { return ids_; }

    // A record a pass in parts flagged: its own problems and notes, in the
    // order look_at gives them.
    void look_again(const rcrd& r, std::uint64_t number) {
        // No quick test first, as the record is already flagged; one flagged only for its note
        // yields no problem here. Its ID is not gathered either: the part that read it has added
        // it, and a second add would enter the same record twice.
        report_unended_fields(r, number);
        if (note_) note_(r, number);
        if (key_of(r).empty()) problem("record " + std::to_string(number) + ": the ID is empty");
    }

    // Looks at a run of records numbered from `first`.
    void look_at(std::span<const rcrd> run, std::uint64_t first) {
        for (std::size_t i = 0; i < run.size(); ++i) {
            // The quick test looks only at each field's last byte. A field with a NUL earlier and
            // other bytes after it fails the test, yet gets no line, because report_unended_fields
            // accepts a NUL anywhere within the width.
            if (!fields_end_in_zeros(run[i])) report_unended_fields(run[i], first + i);
            if (note_) note_(run[i], first + i);
            const id_key id = key_of(run[i]);
            if (id.empty()) {
                problem("record " + std::to_string(first + i) + ": the ID is empty");
                // Empty IDs stay out of the collector, so two such records give two empty-ID
                // problems and no duplicate.
                continue;
            }
            ids_.add(id, first + i);
        }
    }

    // With records of 386 bytes, a file of 400 bytes gives "a trailing piece of 14 bytes after
    // record 1 is not a record".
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
        // Notes are held back until every group is done, so that all duplicate problems come out
        // before the first note.
        std::vector<case_twins> notes;
        for (auto& group : shared_groups(ids_.alike_pairs(parts_), id_of)) {
            // Exact duplicates within the group; each distinct ID in the
            // order of its first record.
            std::vector<id_key> distinct;
            // holders[i] lists the records of distinct[i], so the two grow together. A group of
            // "ab" in record 1, "AB" in 3 and "ab" in 5 gives holders {1, 5} and {3}: one problem
            // for "ab", stored 2 times, and one note on twins in records 1, 3, 5.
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
                problem("ID " + quoted_safely(id_text(distinct[i])) + " is stored " +
                        std::to_string(holders[i].size()) + " times: " + record_list(holders[i]));
            }
            if (distinct.size() > 1) notes.push_back(twins_of(distinct, group));
        }
        for (const case_twins& note : notes) {
            if (twins_) {
                twins_(note);
            } else {
                out_(register_checker::case_note(note), false);
            }
        }
    }

    void on_case_twins(twins_note note) { twins_ = std::move(note); }

    std::uint64_t problems() const { return problems_; }

private:
    void report_unended_fields(const rcrd& r, std::uint64_t number) {
        // Each unended field is a problem of its own, so one record can add several to the count.
        for (const stored_field& f : record_fields) {
            if (field_ends_in_nul(r, f)) continue;
            problem("record " + std::to_string(number) + " (ID " + quoted_safely(stored_id(r)) +
                    "): field " + std::string(f.name) + " has no NUL within its " +
                    std::to_string(f.width) + " bytes");
        }
    }

    static case_twins twins_of(const std::vector<id_key>& distinct, const std::vector<id_holder>& group) {
        case_twins twins;
        for (std::size_t i = 0; i < distinct.size(); ++i) {
            if (i > 0) twins.ids += ", ";
            twins.ids += quoted_safely(id_text(distinct[i]));
        }
        // Takes the records of the whole group, exact duplicates included, and sorts them so that
        // the note lists them in ascending order whatever the group's order.
        std::vector<std::uint64_t> records;
        for (const id_holder& h : group) records.push_back(h.record);
        std::sort(records.begin(), records.end());
        twins.records = record_list(records);
        return twins;
    }

    // Every problem passes through here, which keeps the count equal to the number of problem
    // lines: an ID stored five times counts once.
    void problem(const std::string& text) {
        ++problems_;
        out_(text, true);
    }

    id_collector ids_;
    std::size_t parts_;
    std::uint64_t problems_ = 0;
    sink out_;
    record_note note_;
    twins_note twins_;
};

// Reading in order is the case of a single part that holds all the records.
register_checker::register_checker(std::size_t records, sink out, record_note note)
    : register_checker(records, 1, records, std::move(out), std::move(note)) {}

register_checker::register_checker(std::size_t records, std::size_t parts, std::size_t part_records,
                                   sink out, record_note note)
    : state_(std::make_unique<state>(records, parts, part_records, std::move(out), std::move(note))) {}

id_collector& register_checker::ids() { return state_->ids(); }

void register_checker::look_again(const rcrd& r, std::uint64_t number) { state_->look_again(r, number); }

// Defined here, where state is complete; unique_ptr cannot destroy the type the header only
// declares.
register_checker::~register_checker() = default;

void register_checker::look_at(std::span<const rcrd> run, std::uint64_t first) { state_->look_at(run, first); }

std::uint64_t register_checker::problems() const { return state_->problems(); }

void register_checker::on_case_twins(twins_note note) { state_->on_case_twins(std::move(note)); }

std::string register_checker::case_note(const case_twins& twins) {
    return "note: IDs " + twins.ids + " differ only in case (" + twins.records +
           "): search shows them together, edit and delete treat them apart";
}

std::optional<io_error> register_checker::finish(const unique_file& file, std::uint64_t records,
                                                 std::size_t trailing_bytes) {
    if (trailing_bytes > 0) state_->trailing_piece(trailing_bytes, records);
    std::optional<io_error> failed;
    state_->report_shared_ids([&](std::uint64_t number) {
        rcrd r{};
        // Numbers count from 1, so record 3 starts at byte 2 * 386 = 772.
        const off_t offset = static_cast<off_t>((number - 1) * record_size);
        const ssize_t n = sys.pread(file.fd(), &r, record_size, offset);
        // A short read sets no errno, so it is given as EIO. The error is returned only after the
        // reports have gone out, so the caller has to look at it even when lines were printed.
        if (n != static_cast<ssize_t>(record_size)) {
            failed = io_error{file.name(), "read", n < 0 ? errno : EIO};
        }
        return key_of(r);
    });
    return failed;
}
