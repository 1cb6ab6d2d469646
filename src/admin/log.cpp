// log: the history's steps (history.hpp), newest first as git log shows
// commits, each with its time (local, or --utc; UTC for machines), its
// author and its record changes, as text (an added or removed record with
// every field, unless --brief), CSV or JSON Lines; --id follows one ID
// through time, across deletions and adds of it again, its letter case
// ignored, --by keeps one author's steps, and --since and --until bound
// the steps by time.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "as_of.hpp"
#include "author_mark.hpp"
#include "base/output.hpp"
#include "command.hpp"
#include "console.hpp"
#include "exchange/change_text.hpp"
#include "exchange/csv.hpp"
#include "exchange/json.hpp"
#include "history/history.hpp"
#include "options.hpp"
#include "text.hpp"
#include "time/instants.hpp"

namespace {

struct log_settings {
    std::string id;
    std::string by;
    std::string since, until;
    std::string format = "text";
    std::string encoding;
    std::string history = history_file_name;
    bool utc = false;    // the text's times in UTC, not local time
    bool brief = false;  // one line for an added or removed record
};
// Kept at namespace scope because the parser writes to it after add_log_options has returned, and
// run_log takes no arguments.
log_settings settings;
const CLI::App* log_app = nullptr;

// What a step's heading says of its kind, in the text.
std::string kind_note(const history_step& step) {
    switch (step.kind) {
        case step_kind::first:
            // A first step after others is where a prune made it start.
            return std::string(step.number == 1 ? "  the register as the watcher first found it: "
                                                : "  the register as it stood then, the steps before it pruned: ") +
                   plural(step.records, "record", "records");
        case step_kind::missed:
            return "  what changed while no watcher ran";
        case step_kind::change:
            break;
    }
    return "";
}

// A step's author as the output takes it: shown safely on a terminal; in
// JSON, which holds UTF-8 only, a byte of a name that is not UTF-8 as \xHH.
std::string author_shown(const history_step& step, const change_format& format) {
    const std::string text = author_text(step.author);
    if (format.utf8) return utf8_or_escaped(text);
    return output_is_terminal() ? shown_safely(text) : text;
}

// The cells or members before each change's own: the step, its time, its
// kind and its author.
std::string lead_of(const change_format& format, const history_step& step) {
    const std::string number = std::to_string(step.number);
    const std::string time = utc_text_to_the_microsecond(step.time);
    const std::string_view kind = step_kind_name(step.kind);
    std::string lead;
    if (format.name == "csv") {
        lead = number + "," + time + "," + std::string(kind) + ",";
        append_csv_field(lead, author_shown(step, format));
        return lead + ",";
    }
    if (format.name == "jsonl") {
        lead = "\"step\":" + number + ",\"time\":\"" + time + "\",\"step_kind\":\"" + std::string(kind) +
               "\",\"author\":";
        append_json_string(lead, author_shown(step, format));
        return lead + ",";
    }
    return "";
}

// What a step's heading says of its author, in the text.
std::string author_note(const history_step& step, const change_format& format) {
    return step.author ? "  by " + author_shown(step, format) : "  author unknown";
}

// --by's author: "operator NAME" or "user NAME" for one kind, "unknown"
// for the steps of no known author, a bare NAME for either kind.
author_filter author_filter_of(const std::string& by) {
    if (auto author = author_from_text(by)) return {author->who, author->name, false};
    if (by == "unknown") return {std::nullopt, {}, true};
    return {std::nullopt, by, false};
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
    if (log_app->count("--by") > 0) filter.by = author_filter_of(options.by);
    return filter;
}

int run_log() {
    const log_settings& options = settings;
    auto filter = filter_of(options);
    if (!filter) return usage_failure("log", filter.why().sentence);
    const change_format& format = change_format_named(options.format);
    auto texts = change_texts_for(format, options.encoding);
    if (!texts) return usage_failure("log", texts.why().sentence);
    const bool as_text = format.name == "text";
    if (!as_text && (options.utc || options.brief)) {
        return usage_failure("log", std::string(options.utc ? "--utc" : "--brief") +
                                        " is for the text: csv and jsonl give every time in UTC and every field");
    }
    if (as_text && !options.brief) {
        std::optional<std::size_t> width;
        if (auto columns = terminal_width(); columns && *columns > 0) width = static_cast<std::size_t>(*columns);
        texts->show_whole_records(width);
    }

    auto recorded = open_history_of_this_register(options.history);
    if (!recorded) {
        report_safely(recorded.why().sentence);
        return exit_failure;
    }
    text_output out;
    if (!format.header.empty()) out.text().append("step,time,step_kind,author,").append(format.header).append("\r\n");
    std::uint64_t steps = 0;
    std::optional<failure> trouble;
    auto failed = recorded->each_step(*filter, [&](const history_step& step) {
        if (as_text) {
            out.text() += (steps > 0 ? "\n" : "") + std::string("step ") + std::to_string(step.number) + "  " +
                          (options.utc ? utc_text(step.time) : local_text(step.time)) + author_note(step, format) +
                          kind_note(step) + "\n";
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
        if (listed) trouble = listed;
        if (as_text && shown == 0 && step.kind != step_kind::first) out.text() += "  (records put in other places only)\n";
        return !trouble;
    });
    if (failed) trouble = failed;
    if (trouble) {
        out.flush();
        report_safely(trouble->sentence);
        return exit_failure;
    }
    if (auto unwritten = out.finish()) {
        report(unwritten->sentence);
        return exit_failure;
    }
    if (steps > 0) return exit_success;
    // Nothing shown: said why, when the span ends before the history starts.
    auto first = recorded->first_step();
    if (first && *first && filter->until <= (*first)->time) {
        report_safely(options.history + " starts at " + local_text((*first)->time) + " (step " +
               std::to_string((*first)->number) + "): nothing is recorded before");
    } else if (filter->id) {
        const bool bounded = !options.since.empty() || !options.until.empty();
        report_safely("no step holds the ID \"" + *filter->id + "\"" + (bounded ? " in that span of time" : ""));
    }
    return exit_failure;
}

void add_log_options(CLI::App& command) {
    log_app = &command;
    command.add_option("--id", settings.id,
                       "Only the changes of the records of ID, through all the steps (the case of its letters "
                       "ignored, as search does)")
        ->option_text("ID");
    command.add_option("--by", settings.by,
                       "Only the steps of one author: an operator's name or a Unix user's (as 'operator NAME' "
                       "or 'user NAME', only that kind), or unknown")
        ->option_text("NAME");
    command.add_option("--since", settings.since, "Only the steps recorded from TIME on (ISO 8601)")
        ->option_text("TIME");
    command.add_option("--until", settings.until, "Only the steps recorded up to TIME (ISO 8601)")
        ->option_text("TIME");
    command.add_option("--format", settings.format,
                       "text (the default): a heading per step, then + and - with the ID and a line per field of "
                       "an added or removed record, ~ and the ID and a line per changed field; csv: a row per "
                       "differing field; jsonl: an object per record")
        ->option_text("text|csv|jsonl")
        ->check(CLI::IsMember({"text", "csv", "jsonl"}));
    command.add_option("--encoding", settings.encoding,
                       encoding_help)
        ->option_text("ENC");
    command.add_option("--history", settings.history, "The history to read (default history.db)")
        ->option_text("FILE");
    command.add_flag("--utc", settings.utc, "The text's times in UTC instead of the local time zone");
    command.add_flag("--brief", settings.brief, "One line for each record added or removed, its ID");
    command.footer(
        "Prints the steps of the register's history, newest first: each with its number, its "
        "time (in the local time zone with its offset, or with --utc in UTC; csv and jsonl give "
        "UTC), its author and the records it added, removed or changed. The author is the "
        "operator logged in to the session when the change was seen (operator NAME), the Unix "
        "user who ran the import or restore that made it (user NAME), or unknown: a change made "
        "while no session ran and no import or restore wrote, and the changes the watcher found "
        "on its first run or after a restart. On a terminal each line is cut to its width and "
        "stored text is shown safely. TIME is "
        "ISO 8601 (2026-12-21, 2026-12-21T14:30, 2026-12-21T14:30:05Z, with an offset, or "
        "without a zone in local time) and names all of its last part: --until 2026-12-21 "
        "takes in that whole day. Exit status 0 when a step was shown, 1 when none was.\n");
}

}  // namespace

const admin_command log_command = {"log", "Show the register's history of changes, newest first", add_log_options,
                                   run_log};
