// watch: every change of the register recorded into its history, in the
// foreground until SIGINT, SIGTERM or SIGHUP (history_watcher.hpp).
//
// It reads the register as the other readers do, never writes `filename`
// and never takes the session lock; one watcher records into a history at
// a time.
#include <CLI/CLI.hpp>

#include "command.hpp"
#include "history_watcher.hpp"

namespace {

struct watch_settings {
    std::string history = history_file_name;
};
watch_settings settings;

int run_watch() {
    auto recording = history::open_for_recording(settings.history);
    if (!recording) {
        report_safely(recording.why().sentence);
        return exit_failure;
    }
    // A copy kept in step elsewhere takes each step through an applier
    // handed to the watcher here.
    history_watcher watcher(*recording);
    auto failed = watcher.watch([](const history_step& step) {
        report_safely("watching filename; the history " + settings.history + " holds " +
                      plural(step.number, "step", "steps") + ", the last with " +
                      plural(step.records, "record", "records"));
    });
    if (failed) {
        report_safely(failed->sentence);
        return exit_failure;
    }
    report("stopped watching");
    return exit_success;
}

void add_watch_options(CLI::App& command) {
    command.add_option("--history", settings.history, "The history to record into (default history.db)")
        ->option_text("FILE");
    command.footer(
        "Runs until it is stopped (SIGINT, SIGTERM or SIGHUP: the step in hand is finished "
        "first). Every add, edit and deletion of the register, and every import and "
        "restore, is recorded as a step: its time and each record's image before and after. "
        "The first run records the whole register; a later one first records whatever "
        "changed while no watcher ran, as one step. Changes closer together than the "
        "watcher reacts may be recorded as one step. It never writes filename and never "
        "takes the session lock.\n");
}

}  // namespace

const admin_command watch_command = {"watch", "Record every change of the register into its history",
                                     add_watch_options, run_watch};
