#include "exchange/import_merge.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/progress.hpp"
#include "compare/register_diff.hpp"
#include "ids/id_key.hpp"

std::optional<failure> register_merge::check(const unique_file& register_file) {
    start_over();
    auto failed = pass(register_file, nullptr);
    // Under refuse, each row whose ID is stored is a problem of its line.
    if (!failed && rule_ == stored_id_rule::refuse && rows_stored_ > 0) failed = each_row(nullptr);
    start_over();
    return failed;
}

std::optional<failure> register_merge::write(const unique_file* register_file, durable_replacement* out) {
    start_over();
    if (register_file) {
        if (auto failed = pass(*register_file, out)) return failed;
    }
    if (!out && rows_stored_ == 0) {
        counts_.added = checked_.size();
        return std::nullopt;
    }
    return each_row(out);
}

void register_merge::start_over() {
    counts_ = {};
    stored_at_.clear();
    rows_stored_ = 0;
}

// One pass over the stored records: each ID looked up among the rows'.
std::optional<failure> register_merge::pass(const unique_file& register_file, durable_replacement* out) {
    struct stat st {};
    if (fstat(register_file.fd(), &st) != 0) return failure(io_error{register_file.name(), "stat", errno});
    if (static_cast<std::uint64_t>(st.st_size) / record_size >= UINT32_MAX) {
        return failure(register_file.name() + " holds more records than import can count");
    }
    record_scanner scan(register_file);
    std::uint64_t number = 0;
    for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
        progress_count(run.size());
        const rcrd* to_write = run.data();
        for (std::size_t i = 0; i < run.size(); ++i) {
            ++number;
            const id_set::entry found = ids_.find(key_of(run[i]));
            if (found.from == id_set::origin::none || !replaces(found.where, number, run[i]) || !out) continue;
            auto read = read_row(found.where);
            if (!read) return read.why();
            const rcrd& row = *read;
            // Compared as diff compares: bytes after a field's NUL are no
            // change, and such a record stays byte for byte. Equal bytes, the
            // common case, are told first.
            if (std::memcmp(&row, &run[i], record_size) == 0 || differing_fields(row, run[i]).none()) {
                ++counts_.unchanged;
                continue;
            }
            ++counts_.updated;
            if (to_write == run.data()) {
                patched_.assign(run.begin(), run.end());
                to_write = patched_.data();
            }
            patched_[i] = row;
        }
        if (out) {
            if (auto failed = out->write(to_write, run.size() * record_size)) return failure(*failed);
        }
    }
    if (scan.error()) return failure(*scan.error());
    return std::nullopt;
}

// Row `row`'s ID is stored in record `number`: whether the row replaces
// it (under update, the first record holding the ID).
bool register_merge::replaces(std::uint32_t row, std::uint64_t number, const rcrd& stored) {
    if (stored_at_.empty()) stored_at_.assign(checked_.size(), 0);
    std::uint32_t& first = stored_at_[row];
    if (first == 0) {
        first = static_cast<std::uint32_t>(number);
        ++rows_stored_;
        return rule_ == stored_id_rule::update;
    }
    if (rule_ == stored_id_rule::update) {
        problems_.add(checked_.lines[row], "pri_id",
                      "the ID " + quoted_name(stored_id(stored)) + " is stored more than once (records " +
                          std::to_string(first) + " and " + std::to_string(number) +
                          "): --update cannot tell which to replace");
    }
    return false;
}

// The rows in input order: those whose ID is not stored go to `out`; the
// others are problems, skipped, or were put in place by the pass.
std::optional<failure> register_merge::each_row(durable_replacement* out) {
    record_scanner scan(rows_);
    std::size_t row = 0;
    for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
        progress_count(run.size());
        std::size_t start = 0;  // the first row of the run not yet written or passed over
        auto write_up_to = [&](std::size_t end) -> std::optional<failure> {
            if (!out || end <= start) return std::nullopt;
            if (auto failed = out->write(run.data() + start, (end - start) * record_size)) return failure(*failed);
            return std::nullopt;
        };
        for (std::size_t i = 0; i < run.size(); ++i, ++row) {
            const std::uint32_t stored_in = stored_at_.empty() ? 0 : stored_at_[row];
            if (stored_in == 0) {
                ++counts_.added;
                continue;
            }
            if (auto failed = write_up_to(i)) return failed;
            start = i + 1;
            if (rule_ == stored_id_rule::skip) {
                ++counts_.skipped;
            } else if (rule_ == stored_id_rule::refuse) {
                problems_.add(checked_.lines[row], "pri_id",
                              "the ID " + quoted_name(stored_id(run[i])) + " is already stored (record " +
                                  std::to_string(stored_in) +
                                  "; --skip-existing skips such rows, --update replaces the record)");
            }
        }
        if (auto failed = write_up_to(run.size())) return failed;
    }
    if (scan.error()) return failure(*scan.error());
    if (row != checked_.size()) return failure(io_error{rows_.name(), "read", EIO});
    return std::nullopt;
}

// Rows edited from an export come in register order: each read takes the
// next few rows too.
result<rcrd> register_merge::read_row(std::uint32_t row) {
    if (row < window_first_ || row >= window_first_ + window_.size()) {
        window_.resize(std::min<std::size_t>(window_rows, checked_.size() - row));
        const std::size_t bytes = window_.size() * record_size;
        const ssize_t n = sys.pread(rows_.fd(), window_.data(), bytes, static_cast<off_t>(row) * record_size);
        if (n != static_cast<ssize_t>(bytes)) {
            window_.clear();
            return failure(io_error{rows_.name(), "read", n < 0 ? errno : EIO});
        }
        window_first_ = row;
    }
    return window_[row - window_first_];
}
