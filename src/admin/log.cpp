// log: the history's steps (history.hpp), newest first as git log shows
// commits, each with its time and its record changes, as text, CSV or
// JSON Lines; --id follows one ID through time, across deletions and adds
// of it again, and --since and --until bound the steps by time.
#include <CLI/CLI.hpp>

#include "change_text.hpp"
#include "command.hpp"
#include "export_formats.hpp"
#include "history.hpp"
#include "output.hpp"
#include "text.hpp"
#include "times.hpp"

namespace {

struct log_settings {
    std::string id;
    std::string since, until;
    std::string format = "text";
    std::string encoding;
    std::string history = history_file_name;
};
log_settings settings;
const CLI::App* log_app = nullptr;

// What a step's heading says of its kind, in the text.
std::string kind_note(const history_step& step) {
    switch (step.kind) {
        case step_kind::first:
            return "  the register as the watcher first found it: " + plural(step.records, "record", "records");
        case step_kind::missed:
            return "  what changed while no watcher ran";
        case step_kind::change:
            break;
    }
    return "";
}

// The cells or members before each change's own: the step, its time and
// its kind.
std::string lead_of(const change_format& format, const history_step& step) {
    const std::string number = std::to_string(step.number);
    const std::string time = utc_text_to_the_microsecond(step.time);
    const std::string_view kind = step_kind_name(step.kind);
    if (format.name == "csv") return number + "," + time + "," + std::string(kind) + ",";
    if (format.name == "jsonl") {
        return "\"step\":" + number + ",\"time\":\"" + time + "\",\"step_kind\":\"" + std::string(kind) + "\",";
    }
    return "";
}

// The filter the options give; the usage problem when they give none.
result<step_filter> filter_of(const log_settings& options) {
    step_filter filter;
    if (!options.since.empty()) {
        auto since = read_time(options.since);
        if (!since) return since.why();
        filter.since = since->from;
    }
    if (!options.until.empty()) {
        auto until = read_time(options.until);
        if (!until) return until.why();
        filter.until = until->to;
    }
    if (log_app->count("--id") > 0) filter.id = options.id;
    return filter;
}

int run_log() {
    const log_settings& options = settings;
    auto filter = filter_of(options);
    if (!filter) return usage_failure("log", filter.why().sentence);
    const change_format& format = change_format_named(options.format);
    auto texts = change_texts_for(format, options.encoding);
    if (!texts) return usage_failure("log", unknown_encoding(options.encoding));

    auto recorded = history::open_for_reading(options.history);
    if (!recorded) {
        report_safely(recorded.why().sentence);
        return exit_failure;
    }
    text_output out;
    if (!format.header.empty()) out.text().append("step,time,step_kind,").append(format.header).append("\r\n");
    const bool as_text = format.name == "text";
    std::uint64_t steps = 0;
    std::optional<std::string> trouble;
    auto failed = recorded->each_step(*filter, [&](const history_step& step) {
        if (as_text) {
            out.text() += (steps > 0 ? "\n" : "") + std::string("step ") + std::to_string(step.number) + "  " +
                          utc_text(step.time) + kind_note(step) + "\n";
        }
        ++steps;
        // The first step's records are the whole register: listed for
        // machines, and in the text only for one ID.
        if (as_text && step.kind == step_kind::first && !filter->id) return true;
        const std::string lead = lead_of(format, step);
        std::uint64_t shown = 0;
        auto listed = recorded->each_change(step, filter->id, [&](const record_change& change) {
            if (change.kind == change_kind::moved) return true;  // no change of any record's text
            if ((trouble = texts->prepare(change))) return false;
            format.append(out.text(), change, *texts, lead);
            ++shown;
            out.maybe_flush();
            return true;
        });
        if (listed) trouble = listed->sentence;
        if (as_text && shown == 0 && step.kind != step_kind::first) out.text() += "  (records put in other places only)\n";
        return !trouble;
    });
    if (failed) trouble = failed->sentence;
    if (trouble) {
        out.flush();
        report_safely(*trouble);
        return exit_failure;
    }
    if (auto unwritten = out.finish()) {
        report(unwritten->sentence);
        return exit_failure;
    }
    return steps > 0 ? exit_success : exit_failure;
}

void add_log_options(CLI::App& command) {
    log_app = &command;
    command.add_option("--id", settings.id, "Only the changes of the records of ID, through all the steps")
        ->option_text("ID");
    command.add_option("--since", settings.since, "Only the steps recorded from TIME on (ISO 8601)")
        ->option_text("TIME");
    command.add_option("--until", settings.until, "Only the steps recorded up to TIME (ISO 8601)")
        ->option_text("TIME");
    command.add_option("--format", settings.format,
                       "text (the default): a heading per step, then +, - or ~ and the ID per record and a "
                       "line per changed field; csv: a row per differing field; jsonl: an object per record")
        ->option_text("text|csv|jsonl")
        ->check(CLI::IsMember({"text", "csv", "jsonl"}));
    command.add_option("--encoding", settings.encoding,
                       encoding_help)
        ->option_text("ENC");
    command.add_option("--history", settings.history, "The history to read (default history.db)")
        ->option_text("FILE");
    command.footer(
        "Prints the steps of the register's history, newest first: each with its number, its "
        "time (UTC) and the records it added, removed or changed, as diff shows them. TIME is "
        "ISO 8601 (2026-12-21, 2026-12-21T14:30, 2026-12-21T14:30:05Z, with an offset, or "
        "without a zone in local time) and names all of its last part: --until 2026-12-21 "
        "takes in that whole day. Exit status 0 when a step was shown, 1 when none was.\n");
}

}  // namespace

const admin_command log_command = {"log", "Show the register's history of changes, newest first", add_log_options,
                                   run_log};
