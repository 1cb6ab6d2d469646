// --as-of TIME, for the commands that read the register as it stood at a
// time (export, find, diff as OLD, restore): the register rebuilt from its
// history (history.hpp) as it stood after the last step recorded by TIME
// (instants.hpp), into a file of the tool's own beside the history, and read
// from there as a snapshot of it. --history FILE names another history
// than the register directory's history.db. The options themselves are
// declared and checked with the others several commands share
// (options.hpp). Here too the snapshot every reading command takes of the
// register as it stands, with its failure reported.
#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"
#include "history/history.hpp"
#include "options.hpp"
#include "storage.hpp"

// The history at `path` for reading, once it is known to be this
// register's: one that names another register (register_identity.hpp) is
// refused with a sentence naming both; one that names none (made before
// histories named theirs) is tied to this register, where it may be
// written, and that is said once.
result<history> open_history_of_this_register(const std::string& path);
// The same for a history the watcher opened, `identity` being this
// register's.
std::optional<failure> tie_to_this_register(history& h, const std::string& identity);

// The step TIME names in the history: the last one recorded by its end.
// The failure says why there is none.
result<history_step> step_as_of(history& h, const as_of_settings& settings);

// The register as it stood then, rebuilt, as a snapshot; `name` is how the
// commands' messages name it. The sentence on standard error names the
// step.
struct rebuilt_register {
    register_snapshot snapshot;
    history_step step;
    std::string name;
};
result<rebuilt_register> register_as_of(const as_of_settings& settings);

// A snapshot of the register for a reading command; when it cannot be
// taken, the failure has been reported and there is none.
std::optional<register_snapshot> take_snapshot();

// The register a reading command reads: a snapshot of `filename`, or with
// --as-of the register as it stood then. When there is none, the failure
// has been reported.
std::optional<register_snapshot> register_to_read(const as_of_settings& settings);
