// watch: every change of the register recorded into its history, in the
// foreground until SIGINT, SIGTERM or SIGHUP (history_watcher.hpp).
//
// It reads the register as the other readers do, never writes `filename`
// and never takes the session lock; one watcher records into a history at
// a time.
#include <CLI/CLI.hpp>

#include "as_of.hpp"
#include "base/register_files.hpp"
#include "base/register_identity.hpp"
#include "command.hpp"
#include "exchange/text_encoding.hpp"
#include "history/history_watcher.hpp"
#include "options.hpp"
#include "sites/site_mirror.hpp"
#include "sites/site_rows.hpp"
#include "text.hpp"

namespace {

// Filled by the command line's parser through the references add_watch_options hands it, and read
// by run_watch afterwards. An option that is not given leaves its default.
struct watch_settings {
    std::string history = history_file_name;
    table_destination to;  // with --to: the live mirror
};
watch_settings settings;
// Null until add_watch_options has run; mirror_problem uses it without a test to ask which options
// were really written.
const CLI::App* watch_app = nullptr;

// --site, --table and --encoding go with --to, which needs --site.
std::optional<failure> mirror_problem(const table_destination& to) {
    if (watch_app->count("--to") == 0) {
        // Without --to these options would have no effect, so they are refused by name instead of
        // being silently ignored.
        for (const char* option : {"--site", "--table", "--encoding", "--replace-site"}) {
            if (watch_app->count(option) > 0) return std::string(option) + " is for --to only";
        }
        return std::nullopt;
    }
    if (auto wrong = site_destination_problem(to, watch_app->count("--table") > 0)) return wrong;
    // The converter is made only to learn whether the encoding can be used, and is dropped at
    // once; a bad name thus ends the command before a history is opened.
    if (auto unknown = converter_named(to.encoding, text_converter::direction::to_utf8); !unknown) return unknown.why();
    return std::nullopt;
}

int run_watch() {
    // Checked before the register or the history is touched, so a mistake on the command line
    // leaves nothing behind.
    if (auto wrong = mirror_problem(settings.to)) return usage_failure("watch", shown_safely(wrong->sentence));
    // No history is made where there is no register to record.
    if (auto missing = register_missing()) {
        report_safely(*missing);
        return exit_failure;
    }
    // One identity serves the whole run: the history is opened with it, tied to it, and the mirror
    // is given the same one.
    auto identity = register_identity();
    if (!identity) {
        report_safely(identity.why().sentence);
        return exit_failure;
    }
    auto recording = history::open_for_recording(settings.history, *identity, report_safely);
    if (!recording) {
        report_safely(recording.why().sentence);
        return exit_failure;
    }
    // Has to succeed before the watcher exists, or steps of this register could be recorded into
    // the history of another.
    if (auto refused = tie_to_this_register(*recording, *identity)) {
        report_safely(refused->sentence);
        return exit_failure;
    }
    // Declared before the watcher, which holds only a pointer to it: locals are destroyed in
    // reverse order, so the mirror outlives the watcher. Without a conninfo it stays empty and the
    // watcher gets null.
    std::optional<site_mirror> mirror;
    if (!settings.to.conninfo.empty()) mirror.emplace(settings.to, *identity, report_safely);
    history_watcher watcher(*recording, mirror ? &*mirror : nullptr);
    // Returns when watching ends: with a failure, which makes the exit status a failure, or with
    // nothing after an ordinary stop. Both callbacks report through report_safely, the first with
    // the step and record counts of the history.
    auto failed = watcher.watch(
        [](const history_step& step) {
            report_safely("watching filename; the history " + settings.history + " holds " +
                          plural(step.number, "step", "steps") + ", the last with " +
                          plural(step.records, "record", "records"));
        },
        report_safely);
    if (failed) {
        report_safely(failed->sentence);
        return exit_failure;
    }
    report("stopped watching");
    return exit_success;
}

void add_watch_options(CLI::App& command) {
    // Kept for mirror_problem, so the command object has to live until run_watch has checked its
    // options.
    watch_app = &command;
    command.add_option("--history", settings.history, "The history to record into (default history.db)")
        ->option_text("FILE");
    add_destination_options(command, settings.to, destination_options_of::watch_command);
    command.add_flag("--replace-site", settings.to.replace_site,
                     "With --to: this register now is the site, whatever register wrote its rows");
    command.footer(
        "Runs until it is stopped (SIGINT, SIGTERM or SIGHUP: the step in hand is finished "
        "first). Every add, edit and deletion of the register, and every import and "
        "restore, is recorded as a step: its time and each record's image before and after. "
        "The first run records the whole register; a later one first records whatever "
        "changed while no watcher ran, as one step. Changes closer together than the "
        "watcher reacts may be recorded as one step. It never writes filename and never "
        "takes the session lock. With --to and --site, each step is also applied to the "
        "site's rows of the PostgreSQL table in one transaction, as sync would bring them in "
        "line; while the server is out of reach the watcher goes on recording, says so once, "
        "tries again after a growing pause and then applies every step it missed. A site "
        "whose rows another register wrote stops the watcher, unless --replace-site. Refused "
        "where there is no register, and with a history of another register.\n");
}

}  // namespace

// The two functions depend on their order: add_watch_options binds the settings and watch_app that
// run_watch then reads.
const admin_command watch_command = {"watch", "Record every change of the register into its history",
                                     add_watch_options, run_watch};
