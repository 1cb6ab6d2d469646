/*
 * Replaces the register under the session lock, which the object holds from begin() on. A new
 * register is written to a temporary file and takes the old one's place in put_in_place();
 * append() goes through all of this for records added at the end. A caller that keeps the old
 * register calls keep_the_register() before that step and settle_kept_copy() after it, since in
 * between both names may stand for one file.
 */
#include "base/register_writer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/destination.hpp"
#include "base/output.hpp"
#include "base/register_files.hpp"

result<register_writer> register_writer::begin(std::string_view command, std::string_view after_error) {
    session_attempt attempt = session_lock::try_take();
    if (!attempt.lock) {
        if (attempt.busy) return failure(session_lock_refusal(command));
        return failure(attempt.error->message() + std::string(after_error));
    }
    io_error unmarked;
    auto author = author_mark::put(running_user(), unmarked);
    return register_writer(std::move(*attempt.lock), std::move(author));
}

result<std::optional<unique_file>> register_writer::open_register() const {
    struct stat st {};
    // lstat looks at a symbolic link itself, so that one is refused below rather than followed.
    if (lstat(records_file_name, &st) != 0) {
        if (errno == ENOENT) return std::optional<unique_file>();
        return failure(io_error{records_file_name, "stat", errno});
    }
    if (!S_ISREG(st.st_mode)) return failure(*register_missing());
    auto records = open_records_for_reading();
    if (!records) return failure(io_error{records_file_name, "open", errno});
    return records;
}

result<durable_replacement> register_writer::new_register() const {
    return new_replacement(records_file_name, temp_file_name, register_file_mode());
}

std::optional<failure> register_writer::put_in_place(durable_replacement& file) {
    auto failed = file.commit();
    if (!failed || file.in_place()) return std::nullopt;
    return failure(*failed);
}

std::optional<failure> register_writer::append(const register_snapshot& current, std::span<const rcrd> more) const {
    auto renewed = new_register();
    if (!renewed) return renewed.why();
    unfinished_file cleanup(temp_file_name);
    record_scanner copy(current.file());
    std::optional<io_error> unwritten;
    for (auto run = copy.next_run(); !run.empty() && !unwritten; run = copy.next_run()) {
        unwritten = renewed->write(run.data(), run.size() * record_size);
    }
    // An empty run ends the loop whether the file is at its end or a read failed, so the scanner
    // is asked which; without this a register cut short could be put in place.
    if (!unwritten) unwritten = copy.error();
    if (!unwritten) unwritten = renewed->write(more.data(), more.size() * record_size);
    if (unwritten) return failure(*unwritten);
    if (auto failed = put_in_place(*renewed)) return failed;
    cleanup.finished();
    return std::nullopt;
}

namespace {

// The register copied to `kept`, as a backup is written.
result<std::string> copy_the_register(const std::string& kept, const sayer& say) {
    io_error error;
    auto current = register_snapshot::take(error);
    if (!current) return failure(error);
    auto copy = output_file::create(kept, {destination_kind::kept_copy, false, kept_copy_prefix}, say);
    if (!copy) return copy.why();
    auto failed = copy_all(current->file(), *copy);
    if (!failed) failed = copy->commit();
    if (failed) return failure("cannot keep the register before restoring: " + failed->sentence);
    return kept;
}

}  // namespace

result<std::string> register_writer::keep_the_register(const sayer& say) const {
    struct stat st {};
    if (lstat(records_file_name, &st) != 0 && errno == ENOENT) return std::string();
    for (;;) {
        const std::string kept = free_dated_name(".", kept_copy_prefix, std::time(nullptr));
        if (sys.link(records_file_name, kept.c_str(), 0) == 0) {
            // The directory is synced before the name is handed out, and a name that could not be
            // made durable is taken away again.
            if (auto failed = sync_directory()) {
                sys.unlink(kept.c_str());
                return failure(*failed);
            }
            return kept;
        }
        if (errno == EEXIST) continue;  // taken meanwhile: the next free name
        // The file system has no hard links, or the file already has as many as it may: a copy
        // serves instead.
        if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK) return copy_the_register(kept, say);
        return failure(io_error{kept, "link", errno});
    }
}

std::optional<failure> register_writer::settle_kept_copy(const std::string& kept) {
    // The mode belongs to the file, not to the name: with a hard link, doing this before the
    // replacement would change the live register too, and new_register() would then take 0600 from
    // it.
    if (kept.empty() || chmod(kept.c_str(), 0600) == 0) return std::nullopt;
    return failure(io_error{kept, "fchmod", errno});
}
