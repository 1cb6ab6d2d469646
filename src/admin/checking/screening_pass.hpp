// check's screening pass over a snapshot of the register: every record
// looked at for a problem of its own (a field without its NUL, an empty
// ID), and every ID handed to the ID groups (id_groups.hpp). It only
// flags: the register's checker (register_checker.hpp) names what it
// finds.
//
// The pass runs in parts side by side (storage.hpp's pass_plan). A part
// notes the numbers of the records with a problem; the pass hands them
// over in record order once every part is done, for the command to read
// again and report.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "ids/id_groups.hpp"
#include "record.hpp"
#include "storage.hpp"

// What the pass found: the records (numbered from 1) with a problem of
// their own or flagged, in record order, and how many records it looked at. When it
// failed, both hold only what came before the failure in record order.
struct pass_found {
    std::vector<std::uint32_t> with_problems;
    std::uint64_t records = 0;
    std::optional<failure> failed;
};

// The pass over the whole records of `file`, which held `size` bytes when
// the snapshot was taken; each part adds its IDs to `ids`, made for the
// plan (id_collector(records, plan.parts, plan.part_records)). A file
// found shorter than `size` is a failure.
// `also_flag` flags more records to be looked at again (those that need a
// note), beside those with a problem.
// `visit` is shown every run a part reads, in that part's thread: the
// part's number, the run, and the number of its first record.
using record_flag = std::function<bool(const rcrd& r)>;
using run_visitor = std::function<void(std::size_t part, std::span<const rcrd> run, std::uint64_t first)>;
pass_found pass_over(const unique_file& file, off_t size, const pass_plan& plan, id_collector& ids,
                     const record_flag& also_flag = nullptr, const run_visitor& visit = nullptr);

// Whether a field holds its NUL within its width.
bool field_ends_in_nul(const rcrd& r, const stored_field& f);
// Whether the last byte of every field is zero, as in every record this
// program writes (zeros after each NUL): only a record where this fails
// needs a closer look at its fields.
bool fields_end_in_zeros(const rcrd& r);
