/*
 * Splits the whole records of a file into parts, reads them side by side, and joins the results in
 * part order. Each part writes to its own part_found and adds IDs under its own part number, so
 * the findings need no lock. The join stops at the first part that failed or ended early, which
 * keeps the result a gapless stretch from the file's start.
 */
#include "checking/screening_pass.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "base/messages.hpp"
#include "side_by_side.hpp"

namespace {

// The cheap tests come first: the search of every field for a NUL runs only when some field's last
// byte is not zero.
bool has_problem(const rcrd& r, const id_key& id) {
    if (id.empty()) return true;
    if (fields_end_in_zeros(r)) return false;
    return !std::all_of(record_fields.begin(), record_fields.end(),
                        [&](const stored_field& f) { return field_ends_in_nul(r, f); });
}

// What one part found, and how far it read.
struct part_found {
    std::vector<std::uint32_t> with_problems;
    off_t read_to = 0;
    std::optional<io_error> error;
};

// One part of the pass: the records from byte `from` up to byte `to`.
void look_at_part(const unique_file& file, off_t from, off_t to, std::size_t part,
                  id_collector& ids, const record_flag& also_flag, const run_visitor& visit,
                  part_found& found) {
    record_scanner scan(file, from, to);
    // A part starting at byte 772 begins with record 772 / 386 + 1 = 3.
    auto number = static_cast<std::uint64_t>(from) / record_size + 1;
    for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
        if (visit) visit(part, run, number);
        for (const rcrd& r : run) {
            const id_key id = key_of(r);
            // The number fits 32 bits because register_checker takes at most most_records records.
            if (has_problem(r, id) || (also_flag && also_flag(r))) found.with_problems.push_back(static_cast<std::uint32_t>(number));
            if (!id.empty()) ids.add(part, id, number);
            ++number;
        }
    }
    found.read_to = scan.whole_length();
    found.error = scan.error();
}

std::string shrunk(const unique_file& file, off_t size, off_t read_to) {
    return file.name() + " became shorter while it was read: it held " +
           plural(static_cast<std::uint64_t>(size), "byte", "bytes") +
           ", and the read ended at byte " + std::to_string(read_to);
}

}  // namespace

bool fields_end_in_zeros(const rcrd& r) {
    // Worked out at compile time: a field at offset 10 with width 5 has its last byte at 14.
    static constexpr auto last_bytes = [] {
        std::array<std::uint16_t, record_field_count> offsets{};
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            offsets[i] = static_cast<std::uint16_t>(record_fields[i].offset + record_fields[i].width - 1);
        }
        return offsets;
    }();
    const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
    // The bytes are ORed together with no early exit, so a single nonzero one shows in the result.
    unsigned char any = 0;
#pragma GCC unroll 18
    for (std::uint16_t at : last_bytes) any |= bytes[at];
    return any == 0;
}

bool field_ends_in_nul(const rcrd& r, const stored_field& f) {
    return std::memchr(reinterpret_cast<const char*>(&r) + f.offset, '\0', f.width) != nullptr;
}

pass_found pass_over(const unique_file& file, off_t size, const pass_plan& plan, id_collector& ids,
                     const record_flag& also_flag, const run_visitor& visit) {
    // Rounds down to whole records: 1000 bytes hold two, so the pass ends at byte 772 and the 228
    // bytes after it are left out.
    const off_t whole_bytes = size / static_cast<off_t>(record_size) * static_cast<off_t>(record_size);
    auto end_of = [&](std::size_t part) { return plan.part_end(part, whole_bytes); };
    std::vector<part_found> parts(plan.parts);
    side_by_side(plan.parts, [&](std::size_t part) {
        look_at_part(file, plan.part_start(part), end_of(part), part, ids, also_flag, visit, parts[part]);
    });
    pass_found found;
    for (std::size_t part = 0; part < plan.parts; ++part) {
        const part_found& p = parts[part];
        found.with_problems.insert(found.with_problems.end(), p.with_problems.begin(),
                                   p.with_problems.end());
        // Assigned, not added up: read_to is a position in the file, so it already covers the
        // parts before.
        found.records = static_cast<std::uint64_t>(p.read_to) / record_size;
        if (p.error) {
            found.failed = *p.error;
        } else if (p.read_to < end_of(part)) {
            found.failed = shrunk(file, size, p.read_to);
        }
        if (found.failed) break;
    }
    return found;
}
