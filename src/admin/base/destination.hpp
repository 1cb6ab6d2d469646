// Where the admin tool may write a file of its own making: a backup, an
// export's -o file, restore's kept copy. output_file (output.hpp) writes
// every such file, and asks here first, so that the rules hold for all of
// them:
//
//   - A destination that exists and is not a regular file (a directory, a
//     device, a FIFO, a socket, a link to any of these or to nothing) is
//     refused, whatever the flags. A link to a regular file is replaced as
//     a link: the new file takes the link's name, its target stays.
//   - No command writes a file of the register directory's own (filename,
//     temp, login.conf, the identity, the history database, a kept copy),
//     and a backup never goes into a register directory at all: one
//     holding filename, login.conf or an identity, this one, or one a
//     session holds.
//   - An existing file is replaced only when the command was asked to
//     (--force); dated names (backup --into, the kept copy) only ever take
//     a free name.
//   - A file is written under a temporary name beside it, DEST.PID.tmp,
//     locked for as long as its writer lives, and renamed into place once
//     complete and durable. Such a file whose writer is gone (its process
//     has ended, or its lock is free) is removed by the next command
//     writing that destination, which names it to the operator.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "storage.hpp"

enum class destination_kind {
    export_file,  // export -o: anywhere but onto the register's own files
    backup,       // a copy of the register: never into a register directory
    kept_copy,    // restore's copy of the register it replaces, in the register directory
    history,      // a new history, made by its watcher where there is none
};

struct destination_rules {
    destination_kind kind = destination_kind::export_file;
    bool replace = false;  // --force: an existing regular file may be replaced
    // For a dated name (below) its prefix: the file only ever takes a free
    // name, and the leftovers of any dated name of the prefix are cleared.
    std::string_view dated_prefix;
};

// Why `path` may not be written under these rules; nothing when it may.
std::optional<failure> refused_destination(const std::string& path, const destination_rules& rules);

// Why `dir` may not hold a backup (it is a register directory), as the end
// of a sentence ("holds a register ..."); nothing when it may.
std::optional<std::string> register_directory_reason(const std::string& dir);

// Removes the temporary files of dead writers of `path` (of any dated name
// of the rules' prefix), each named in a sentence to `say`.
void remove_dead_leftovers(const std::string& path, const destination_rules& rules, const sayer& say);

// The lock a writer holds on its temporary file while it lives: one byte
// far past any file's end, where it meets no lock a database library takes
// on the file it writes. Taken on a second descriptor of the file's open
// file description, which outlives the first one's close before the
// rename; the result is that descriptor.
result<unique_file> hold_writer_lock(const unique_file& temp);

// ---------------------------------------------------------------------------
// Dated names: PREFIX + YYYYMMDDTHHMMSSZ (the time in UTC), and for a
// second one within the same second "-2", "-3", ...

// The first dated name for `when` that no file in `dir` holds.
std::string free_dated_name(const std::string& dir, std::string_view prefix, std::time_t when);

// Retention of dated files (backup --into --keep, restore --keep): the
// regular files in `dir` of exactly a dated name of `prefix`, beyond the
// newest `keep`, removed oldest first; never `spared` (the file just made).
// Each removal, or the failure to remove, is a sentence for `say`, which
// calls the files `what` ("backup", "kept copy").
void remove_oldest_dated(const std::string& dir, std::string_view prefix, unsigned keep, std::string_view spared,
                         std::string_view what, const sayer& say);

// The directory part of a path ("." for a bare name) and the name in it.
std::string directory_part(const std::string& path);
std::string name_part(const std::string& path);
