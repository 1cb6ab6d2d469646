// Writing the register, as the commands that put a new `filename` in place
// do (import, restore): under the session lock, so that no session,
// deletion or other writer runs meanwhile, with the running user marked as
// the author of what is written (for the history's watcher). The new
// register is written as `temp`, with the register's mode, and renamed over
// `filename` only once complete and durable: a failure or a crash at any
// moment leaves the old register or the new one, never a part of it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "author_mark.hpp"
#include "base/result.hpp"
#include "record.hpp"
#include "storage.hpp"

class register_writer {
public:
    // The session lock for `command`, and the mark. Refused, naming the
    // holder, while another process holds the lock (session_lock_refusal);
    // when the lock cannot be taken at all, the failure is the error and
    // then `after_error` (what came of it: "; nothing was imported").
    static result<register_writer> begin(std::string_view command, std::string_view after_error = "");

    // The register as it is under the lock: none yet, or open for reading.
    // Something else than a regular file at its name is refused as
    // register_missing() says it.
    result<std::optional<unique_file>> open_register() const;

    // A new register on its way: `temp`, with the register's mode. A `temp`
    // found there is a crash's (no deletion runs under the lock), and goes.
    result<durable_replacement> new_register() const;

    // The new register in place of `filename`. A failure after the rename
    // (making it durable) does not undo it: it is in place, and no failure.
    static std::optional<failure> put_in_place(durable_replacement& file);

    // The register's whole records and then `more`, in place of `filename`
    // in one step, as an import adds records.
    std::optional<failure> append(const register_snapshot& current, std::span<const rcrd> more) const;

    // The register about to be replaced, kept under a dated name of
    // kept_copy_prefix in the register directory: a second name for the
    // very file (a hard link), so that nothing is copied and nothing can be
    // kept in part; the rename that follows leaves the old file under that
    // name alone. Where the file system has no hard links it is copied as a
    // backup is (a dead copier's leftover named to `say`). Made durable
    // before it is named. The name ("" when there is no register yet).
    result<std::string> keep_the_register(const sayer& say) const;
    // Once the new register is in place: the kept copy, no longer the
    // register, gets a backup's mode. The failure, if any, changes nothing
    // else.
    static std::optional<failure> settle_kept_copy(const std::string& kept);

private:
    register_writer(session_lock lock, std::optional<author_mark> author)
        : lock_(std::move(lock)), author_(std::move(author)) {}
    session_lock lock_;
    std::optional<author_mark> author_;  // none: the change is recorded with no author
};
