// The admin tool's commands. Each lives in a file of its own and is one
// entry of the table in main.cpp, which drives both the dispatch and the
// help text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "author_mark.hpp"
#include "storage.hpp"

namespace CLI {
class App;
class Validator;
}  // namespace CLI

struct admin_command {
    std::string_view name;
    std::string_view summary;  // one line, for the program's help
    // Adds the command's options and arguments, bound to its own settings.
    void (*add_options)(CLI::App& command);
    // Runs the command in the register directory; returns the exit status.
    int (*run)();
};

extern const admin_command check_command;
extern const admin_command find_command;
extern const admin_command backup_command;
extern const admin_command export_command;
extern const admin_command import_command;
extern const admin_command restore_command;
extern const admin_command diff_command;
extern const admin_command report_command;
extern const admin_command sync_command;
extern const admin_command watch_command;
extern const admin_command log_command;
extern const admin_command history_command;

inline constexpr const char* admin_tool_name = "prisoner-record-admin";

// The tool with its command line (main.cpp): the exit status.
int run_admin_tool(int argc, char** argv);

// Exit statuses: success; problems found, nothing found, or a failure; a
// usage error. find answers as grep does: 0 found, 1 none, 2 trouble (no
// register, a read error).
inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_trouble = 2;

// One sentence on standard error, after the program's name: "NAME: TEXT."
void report(std::string_view text);
// The same for a sentence that may hold stored or typed text, made safe
// to show.
void report_safely(std::string_view text);
// A count and its noun: "1 record", "2 records".
std::string plural(std::uint64_t n, std::string_view one, std::string_view many);
// The check of a count's option (--keep N, --top N): a whole number from
// `least`, at most UINT32_MAX. Its refusal, as the parser words it, reads
// "--keep takes a whole number from 1, not 'abc'".
CLI::Validator whole_number_from(std::uint64_t least);

// A usage error found after parsing (options that do not fit together):
// the sentence and where to read more, as the parser's own errors are
// reported; `command` is empty for an error before any command. Returns
// exit_usage.
int usage_failure(std::string_view command, std::string_view text);

// The register directory as the operator knows it: -C's DIR as given, or
// the working directory's path.
void name_register_directory(std::string name);
const std::string& register_directory();

// What a file that is not a regular file is, as the operator would say
// it: "a symbolic link", "a directory", "a FIFO", ...
std::string_view file_kind(mode_t mode);

// Why `filename` is no register to read, when it is absent ("no register in
// DIR (no file named filename there)") or something else than a regular
// file (a symbolic link, a directory, ...): one sentence for every command.
// None when a regular file stands there.
std::optional<std::string> register_missing();

// A snapshot of the register for a reading command; when it cannot be
// taken, the failure is reported and there is none.
std::optional<register_snapshot> take_snapshot();

// The session lock for a command that writes the register; when a session
// runs or the lock cannot be taken, the sentence why not is reported and
// there is none.
std::optional<session_lock> take_session_lock(std::string_view command);
// Why `command` cannot have the session lock another process holds: a
// session, another import, a restore..., naming the holder's process.
std::string session_lock_refusal(std::string_view command);

// For a command that writes the register, under the session lock: the
// mark naming the Unix user who runs it as the author of what it writes,
// for the history's watcher, until the command ends. None when it could
// not be made: the change is then recorded with no author.
std::optional<author_mark> mark_the_running_user();

// The mode of `filename`, which a new register replacing it keeps; 0600
// when there is none yet.
mode_t register_file_mode();

// Whether `path` names the register the snapshot holds (a file a backup or
// an export must never replace).
bool is_the_register(const std::string& path, const register_snapshot& snapshot);
// Whether `path` names this register's `filename`, by whatever name.
bool names_the_register(const std::string& path);

