// history prune --before TIME: the history (history.hpp) made to start at
// TIME. The register as it stood then becomes the first step, every step
// before it goes with the states of records only those steps held, in one
// transaction; then SQLite's write-ahead log is folded back into the file
// (and with --compact the file is rewritten without its free pages). log,
// --as-of and restore --as-of then find nothing before TIME, and give the
// register as of TIME or later byte for byte as before.
//
// It writes the history, never `filename`; a watcher recording into the
// history is asked to stop first (its lock is held for the prune).
#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include "as_of.hpp"
#include "base/progress.hpp"
#include "base/register_identity.hpp"
#include "command.hpp"
#include "history/history.hpp"
#include "text.hpp"
#include "time/instants.hpp"

namespace {

struct prune_settings {
    std::string before;
    std::string history = history_file_name;
    bool compact = false;
};
prune_settings settings;
const CLI::App* prune_app = nullptr;

std::string megabytes(off_t bytes) {
    const auto tenths = (bytes * 10 + (1 << 19)) >> 20;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

// The history's file and its write-ahead log, in bytes.
off_t size_on_disk(const std::string& path) {
    off_t bytes = 0;
    for (const std::string& file : {path, path + "-wal"}) {
        struct stat st {};
        if (stat(file.c_str(), &st) == 0) bytes += st.st_size;
    }
    return bytes;
}

int run_prune() {
    if (!prune_app->parsed()) return usage_failure("history", "name what to do with the history: prune");
    const prune_settings& options = settings;
    auto span = read_time(options.before);
    if (!span) return usage_failure("history prune", span.why().sentence);
    if (span->from > time_now()) {
        return usage_failure("history prune", "--before " + shown_safely(options.before) +
                                                  " is later than now: the history would start after its last step");
    }
    auto h = history::open_for_pruning(options.history);
    if (!h) {
        report_safely(h.why().sentence);
        return exit_failure;
    }
    // Only this register's history is pruned.
    auto identity = register_identity();
    auto refused = identity ? tie_to_this_register(*h, *identity) : std::optional<failure>(identity.why());
    if (refused) {
        report_safely(refused->sentence);
        return exit_failure;
    }
    const off_t size_before = size_on_disk(options.history);
    auto kept = h->step_before(span->from);
    if (!kept) {
        report_safely(kept.why().sentence);
        return exit_failure;
    }
    auto first = h->first_step();
    if (!first) {
        report_safely(first.why().sentence);
        return exit_failure;
    }
    if (!*kept || (*first && (*first)->number == (*kept)->number)) {
        report_safely(options.history + " holds no step before " + options.before + " but the first; nothing was pruned");
        return exit_success;
    }
    std::optional<progress> meter(std::in_place, "history prune: the register as of " + shown_safely(options.before),
                                  (*kept)->records);
    auto removed = h->prune_before(**kept, span->from);
    if (!removed) {
        report_safely(removed.why().sentence);
        return exit_failure;
    }
    report_safely("removed " + plural(removed->steps, "step", "steps") + " and " +
                  plural(removed->images, "state of a record", "states of records") + " before " + options.before +
                  " from " + options.history + "; it starts at step " + std::to_string((*kept)->number) +
                  ", the register as of " + options.before + " (" + plural((*kept)->records, "record", "records") +
                  ")");
    meter->stage(options.compact ? "history prune: compacting the file" : "history prune: folding the log back",
                 0, "");
    auto unfolded = h->fold_log(options.compact);
    meter.reset();
    if (unfolded) {
        report_safely(unfolded->sentence);
        return exit_failure;
    }
    report_safely(std::string(options.compact ? "compacted " : "folded the write-ahead log back into ") +
                  options.history + ": " + megabytes(size_before) + " before, " +
                  megabytes(size_on_disk(options.history)) + " now (with its write-ahead log)");
    return exit_success;
}

void add_history_options(CLI::App& command) {
    command.require_subcommand(1);
    CLI::App* prune = command.add_subcommand(
        "prune", "Make the history start at TIME: the register as it stood then its first step, the steps before "
                 "it removed");
    prune_app = prune;
    prune->add_option("--before", settings.before,
                      "The new start (ISO 8601: 2026-12-21, 2026-12-21T14:30, ...; local time without a zone)")
        ->option_text("TIME")
        ->required();
    prune->add_option("--history", settings.history, "The history to prune (default history.db)")->option_text("FILE");
    prune->add_flag("--compact", settings.compact,
                    "Then rewrite the file without the room the removed steps took (VACUUM: as long as a copy of "
                    "the history, and as much room again on the disk meanwhile)");
    prune->footer(
        "Keeps the register as it stood at TIME as the history's first step and removes every step recorded "
        "before TIME, in one transaction, then folds SQLite's write-ahead log back into the file. The register "
        "as of TIME and of every later time stays byte for byte; log, --as-of and restore --as-of say that the "
        "history starts at TIME. Refused while a watcher records into the history: stop it first (started again, "
        "it records what changed meanwhile). A live mirror (watch --to) reads its site's rows back once after a "
        "prune.\n");
    command.footer("Run 'prisoner-record-admin history prune --help' for its options.\n");
}

}  // namespace

const admin_command history_command = {"history", "Prune the history of changes: make it start at a later time",
                                        add_history_options, run_prune};
