// report: releases due, overdue, counts by a field and a summary, read from
// one snapshot of the register, as a table, CSV, JSON Lines or a page.
//
// The snapshot is held only for the one pass that gathers the report;
// rendering and writing happen after the session may write again.
#include <langinfo.h>
#include <locale.h>

#include <CLI/CLI.hpp>
#include <cstring>

#include "as_of.hpp"
#include "base/output.hpp"
#include "base/progress.hpp"
#include "base/register_files.hpp"
#include "command.hpp"
#include "console.hpp"
#include "options.hpp"
#include "register_directory.hpp"
#include "reports/report_render.hpp"
#include "text.hpp"
#include "time/instants.hpp"

namespace {

// Options a kind of report does not offer keep the values they start with here, and read_request
// takes an empty text as not given.
struct report_settings {
    std::string today, order, format = "table", output;
    bool force = false;
    std::string from, to;  // releases
    std::string by;        // counts
    std::size_t top = 0;
    bool as_stored = false;  // counts and summary
    std::string map;
};
// One object serves all kinds: their options are bound to the same members, and
// require_subcommand(1) lets a command line name just one kind. It is global because the options
// are bound in add_report_options and read later in run_report, two functions that share no
// argument.
report_settings settings;

struct kind_entry {
    std::string_view name;
    report_kind kind;
    std::string_view summary;
    std::string_view title;  // the report's heading
};
constexpr kind_entry kinds[] = {
    {"releases", report_kind::releases,
     "Records whose punishment ends between --from (default today) and --to (default 30 days "
     "later), soonest first",
     "Releases due"},
    {"overdue", report_kind::overdue,
     "Records whose punishment ended before today and that are still in the register, longest "
     "overdue first",
     "Overdue releases"},
    {"counts", report_kind::counts,
     "Records per text of a field, most first, texts grouped as find compares them (pri_age in bands of ten "
     "years)",
     "Records by field"},
    {"summary", report_kind::summary,
     "Records; by gender; the ten most frequent crimes; releases due per month for twelve "
     "months; overdue; end dates not understood",
     "Register summary"},
};

// Filled by add_report_options before parsing; run_report walks it afterwards to find the kind
// whose subcommand was parsed. The pointers lead into `kinds`, which lives as long as the program.
std::vector<std::pair<CLI::App*, const kind_entry*>> kind_commands;

// rendered() compares with these same words and takes whatever it does not recognise for a table,
// so a new format needs a branch there as well.
constexpr std::string_view formats[] = {"table", "csv", "jsonl", "html"};

// Called once for each kind, since an option belongs to the subcommand it was added to.
void add_common_options(CLI::App& sub) {
    sub.add_option("--today", settings.today, "Take DATE as today (default: the local date)")
        ->option_text("DATE");
    add_date_order_option(sub, settings.order, "; without it they are not read");
    sub.add_option("--format", settings.format,
                   "table (the default): aligned columns and bar charts; csv and jsonl: "
                   "every row for machines; html: one page to print or mail")
        ->option_text("table|csv|jsonl|html")
        ->check(CLI::IsMember(std::vector<std::string>(std::begin(formats), std::end(formats))));
    sub.add_option("-o", settings.output, "Write to FILE instead of standard output (- for it)")
        ->option_text("FILE");
    sub.add_flag("--force", settings.force, "Replace an existing -o FILE");
    // A report reads the register as it stands: --as-of, which export,
    // find, diff and restore take, is not among these.
}

// ---------------------------------------------------------------------------
// Reading the options

result<day_number> date_option(std::string_view option, const std::string& text, date_order order) {
    const date_reading read = read_date(text, order);
    if (read.understood()) return read.day;
    return failure(std::string(option) + " \"" + echoed(text) + "\" is not a date (" +
                   std::string(problem_text(read.problem)) + ")");
}

// The report asked for, or what is wrong with the options (a usage error).
result<report_request> read_request(report_kind kind) {
    report_request request;
    request.kind = kind;
    // Set before any date is read, because the three dates below are read in this order. The
    // parser has let only dmy and mdy through, hence the dereference without a test.
    if (!settings.order.empty()) request.order = *date_order_named(settings.order);
    request.today = local_today();
    if (!settings.today.empty()) {
        auto today = date_option("--today", settings.today, request.order);
        if (!today) return today.why();
        request.today = *today;
    }
    // Each date is the default for the next: today for the first day, the first day plus 30 for
    // the last. With only --today 2025-01-31 the range runs from 2025-01-31 to 2025-03-02; a later
    // --from moves the end along with it.
    request.from = request.today;
    if (!settings.from.empty()) {
        auto from = date_option("--from", settings.from, request.order);
        if (!from) return from.why();
        request.from = *from;
    }
    request.to = request.from + 30;
    if (!settings.to.empty()) {
        auto to = date_option("--to", settings.to, request.order);
        if (!to) return to.why();
        request.to = *to;
    }
    // Equal days pass and make a range of one day. A --to before today fails here when --from is
    // not given, since the range then starts today.
    if (request.to < request.from) return failure("--to is before --from");
    // The 0 fills the field for kinds without --by; for counts the parser requires a name out of
    // record_fields.
    request.field = field_named(settings.by).value_or(0);
    request.top = settings.top;
    request.as_stored = settings.as_stored;
    if (settings.force && settings.output.empty()) return failure("--force is for -o FILE only");
    return request;
}

// ---------------------------------------------------------------------------
// The heading

// Whether the locale's character set (LC_ALL, LC_CTYPE, LANG) is UTF-8.
bool character_set_is_utf8() {
    // The empty name takes the locale from the environment, in an object of its own, so the
    // program's current locale stays as it is.
    locale_t chosen = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    // The environment names a locale the system does not have: the table is then drawn as for a
    // character set other than UTF-8.
    if (chosen == static_cast<locale_t>(0)) return false;
    const bool utf8 = std::strcmp(nl_langinfo_l(CODESET, chosen), "UTF-8") == 0;
    // Freed only after the comparison, as the text nl_langinfo_l returned may belong to the
    // locale.
    freelocale(chosen);
    return utf8;
}

// ---------------------------------------------------------------------------

std::string rendered(const report_document& document, bool to_standard_output) {
    // A report written to a file is never treated as terminal output, even when the command itself
    // was started in a terminal.
    const bool terminal = to_standard_output && output_is_terminal();
    if (settings.format == "csv") return render_csv(document, terminal);
    if (settings.format == "jsonl") return render_jsonl(document);
    if (settings.format == "html") return render_html(document);
    table_layout layout;
    if (terminal) {
        // Without a terminal, or when its width is unknown or zero, the layout keeps the width it
        // was made with.
        if (auto width = terminal_width(); width && *width > 0) layout.width = static_cast<std::size_t>(*width);
    }
    layout.utf8 = character_set_is_utf8();
    return render_table(document, layout);
}

// Writes the report where -o says; a file takes its place only whole.
std::optional<failure> write_report(std::string text, bool to_file) {
    std::optional<output_file> file;
    // The text arrives fully rendered, so no output file is created before rendering is over.
    if (to_file) {
        auto created =
            output_file::create(settings.output, {destination_kind::export_file, settings.force, {}}, report_safely);
        if (!created) return created.why();
        file.emplace(std::move(*created));
    }
    text_output out(std::move(file));
    out.text() = std::move(text);
    return out.finish();
}

int run_report() {
    const kind_entry* chosen = nullptr;
    std::string command = "report";
    for (const auto& [sub, kind] : kind_commands) {
        if (sub->parsed()) chosen = kind;
    }
    // The parser asks for a kind by itself; this test guards the dereferences of `chosen` below.
    if (chosen == nullptr) return usage_failure(command, "name a report: releases, overdue, counts or summary");
    command += " " + std::string(chosen->name);
    auto asked = read_request(chosen->kind);
    if (!asked) return usage_failure(command, asked.why().sentence);
    report_request& request = *asked;

    // Declared outside the block because request.map points into it and build_report reads the
    // request later. The file is read before the snapshot is taken, so a map that cannot be read
    // ends the command without holding the register.
    std::optional<text_map> map;
    if (!settings.map.empty()) {
        auto read = text_map::read(settings.map);
        if (!read) {
            report_safely(read.why().sentence + "; nothing was reported");
            return exit_failure;
        }
        map.emplace(std::move(*read));
        request.map = &*map;
    }

    auto snapshot = take_snapshot();
    if (!snapshot) return exit_failure;
    // No -o and "-o -" both mean standard output.
    const bool to_file = !settings.output.empty() && settings.output != "-";
    // Tested before the report is built and also under --force, which would otherwise let the
    // report replace the register. It needs the snapshot to compare with, so it cannot move above
    // take_snapshot().
    if (to_file && is_the_register(settings.output, *snapshot)) {
        report_safely(settings.output + " is the register itself; a report goes to another file");
        return exit_failure;
    }
    report_document document;
    document.title = chosen->title;
    // The field's name completes the heading: --by pri_age gives "Records by field pri_age".
    if (chosen->kind == report_kind::counts) document.title += " " + settings.by;
    document.directory = working_directory();
    document.today = iso_date(request.today);
    document.snapshot_time = local_text(time_now());
    // Held in an optional so that reset() can end the meter right after the pass, before an error
    // or the report itself is printed.
    std::optional<progress> meter(std::in_place, "report", snapshot->whole_records());
    // Adds what it gathers to the document whose heading was filled in above; from here on
    // rendering needs only the document, which is why the snapshot can go first.
    const auto failed = build_report(*snapshot, request, document);
    meter.reset();
    snapshot.reset();  // the pass is done: the session may write again
    if (failed) {
        report(failed->message());
        return exit_failure;
    }
    if (auto problem = write_report(rendered(document, !to_file), to_file)) {
        report_safely(problem->sentence);
        return exit_failure;
    }
    if (to_file) report_safely("wrote the report to " + settings.output);
    return exit_success;
}

void add_report_options(CLI::App& command) {
    command.require_subcommand(1);
    for (const kind_entry& kind : kinds) {
        CLI::App* sub = command.add_subcommand(std::string(kind.name), std::string(kind.summary));
        // The address of the table's own row is kept, so the loop variable has to remain a
        // reference; a copy would be gone after its turn.
        kind_commands.emplace_back(sub, &kind);
        if (kind.kind == report_kind::releases) {
            sub->add_option("--from", settings.from, "The first day (default today)")->option_text("DATE");
            sub->add_option("--to", settings.to, "The last day (default 30 days after --from)")
                ->option_text("DATE");
        }
        if (kind.kind == report_kind::counts) {
            std::vector<std::string> names;
            // The choices come from record_fields itself, so a field added there is accepted by
            // --by without a change here.
            for (const stored_field& f : record_fields) names.emplace_back(f.name);
            sub->add_option("--by", settings.by, "The field whose texts are counted")
                ->option_text("FIELD")
                ->required()
                ->check(CLI::IsMember(names));
            // The check refuses 0, so a `top` of 0 can only mean that the option was not given.
            sub->add_option("--top", settings.top, "Only the N most frequent texts")
                ->option_text("N")
                ->check(whole_number_from(1));
        }
        // Only these two kinds group texts, so only they take the options that change the
        // grouping; elsewhere the parser refuses them as unknown.
        if (kind.kind == report_kind::counts || kind.kind == report_kind::summary) {
            sub->add_flag("--as-stored", settings.as_stored,
                          "Count each text as stored: \"Theft\" and \"theft \" apart (by default texts are "
                          "grouped as find compares them, letter case, accents and blanks around ignored)");
            sub->add_option("--map", settings.map,
                            "Count the texts FILE names with a group of their own: a CSV file of two columns, a "
                            "text and its group's name (M,male), a first row text,group taken for a header")
                ->option_text("FILE");
        }
        add_common_options(*sub);
    }
    // A kind has no command of its own: its help ends with what reports
    // share, not with the way to a command's help.
    const std::string shared =
        "Reads one consistent snapshot of filename. End dates are read from "
        "pri_punishmented as typed: ISO 8601 (2025-01-31), 31 January 2025, Jan 31, 2025, "
        "and numeric dates with --date-order; every record whose end date a report needs "
        "and cannot read is listed in a section of its own. counts and summary group texts as find compares "
        "them (letter case, accents and blanks around ignored), each group under its most frequent spelling "
        "with the others it holds listed; a blank field is counted under (blank).";
    for (const auto& [sub, kind] : kind_commands) sub->footer(shared + "\n");
    command.footer(shared + " Run 'prisoner-record-admin report KIND --help' for a report's options.\n");
}

}  // namespace

// run_admin_tool calls add_report_options at every start, whichever command was typed, because all
// options must be known before parsing; it must therefore not rely on any setting's parsed value.
// run_report is called only when report was parsed, after the change to the -C directory, so
// relative names such as -o FILE are taken from there.
const admin_command report_command = {"report", "Report releases due, overdue, counts and a summary",
                                      add_report_options, run_report};
