// diff: what changed between two registers, record by record.
//
// OLD and NEW are each read as a snapshot (NEW by default this register's
// `filename`), so a session may go on meanwhile; the matching and the
// order are the diff engine's (register_diff.hpp). Exit statuses as
// diff(1) has them: 0 the same, 1 different, 2 trouble.
#include <CLI/CLI.hpp>
#include <array>
#include <string>

#include "as_of.hpp"
#include "base/output.hpp"
#include "base/progress.hpp"
#include "checking/foreign_file.hpp"
#include "command.hpp"
#include "compare/register_diff.hpp"
#include "exchange/change_text.hpp"
#include "text.hpp"

namespace {

constexpr int exit_same = 0;
constexpr int exit_different = 1;
constexpr int exit_trouble = 2;

struct diff_settings {
    std::string format = "text";
    bool summary = false;
    std::string encoding;
    std::string old_path;
    std::string new_path;  // empty: this register
    as_of_settings as_of;  // OLD as the register stood then
};
diff_settings settings;
const CLI::App* diff_app = nullptr;

// ---------------------------------------------------------------------------

// A register to compare, as a snapshot; the trouble reported when it cannot be taken.
std::optional<register_snapshot> snapshot_of(const std::string& path) {
    io_error error;
    auto snapshot = path.empty() ? register_snapshot::take(error)
                                 : register_snapshot::take(error, path.c_str(), true);
    if (!snapshot) {
        report_safely(error.message());
        return std::nullopt;
    }
    if (auto kind = path.empty() ? std::nullopt : foreign_content(snapshot->file())) {
        report_safely(path + " " + *kind);
        return std::nullopt;
    }
    if (snapshot->whole_records() > register_diff::most_records) {
        report_safely(snapshot->file().name() + " holds more records than diff can compare");
        return std::nullopt;
    }
    return snapshot;
}

// What is wrong with the registers named (a usage error). With --as-of,
// OLD is the register as it stood then and the one file named, if any, is
// NEW.
std::optional<failure> check_registers(const diff_settings& options) {
    if (auto wrong = check_as_of(options.as_of, *diff_app)) return wrong;
    if (!options.as_of.given()) {
        if (options.old_path.empty()) return failure("OLD is required");
        return std::nullopt;
    }
    if (!options.new_path.empty()) return failure("with --as-of, OLD is the register as it stood then: name NEW only");
    return std::nullopt;
}

// OLD: a file, or the register as it stood then.
std::optional<register_snapshot> old_snapshot(const diff_settings& options) {
    return options.as_of.given() ? register_to_read(options.as_of) : snapshot_of(options.old_path);
}

// NEW: the file named as NEW, or with --as-of the one file named; none
// for this register.
const std::string& new_path(const diff_settings& options) {
    return options.as_of.given() ? options.old_path : options.new_path;
}

int run_diff() {
    const diff_settings& options = settings;
    if (auto wrong = check_registers(options)) return usage_failure("diff", wrong->sentence);
    const change_format& format = change_format_named(options.format);
    auto texts = change_texts_for(format, options.encoding);
    if (!texts) return usage_failure("diff", texts.why().sentence);
    change_texts& text = *texts;

    auto old_register = old_snapshot(options);
    if (!old_register) return exit_trouble;
    auto new_register = snapshot_of(new_path(options));
    if (!new_register) return exit_trouble;

    text_output out;
    if (!format.header.empty() && !options.summary) out.text().append(format.header).append("\r\n");
    std::optional<failure> trouble;
    register_diff diff(old_register->file(), old_register->size(), new_register->file(), new_register->size());
    std::optional<progress> meter(std::in_place, "diff", old_register->whole_records() + new_register->whole_records());
    auto failed = diff.run([&](const record_change& change) {
        if (options.summary) return true;
        if ((trouble = text.prepare(change))) return false;
        format.append(out.text(), change, text, "");
        out.maybe_flush();
        return true;
    });
    meter.reset();
    if (failed) trouble = failure(*failed);
    if (trouble) {
        out.flush();
        report_safely(trouble->sentence);
        return exit_trouble;
    }
    const diff_counts& counts = diff.counts();
    if (options.summary) {
        out.text() += std::to_string(counts.added) + " added, " + std::to_string(counts.removed) + " removed, " +
                      std::to_string(counts.changed) + " changed\n";
    }
    if (auto unwritten = out.finish()) {
        report(unwritten->sentence);
        return exit_trouble;
    }
    return counts.any() ? exit_different : exit_same;
}

void add_diff_options(CLI::App& command) {
    diff_app = &command;
    command.add_option("--format", settings.format,
                       "text (the default): +, - or ~ and the ID per record, and a line per "
                       "changed field; csv: a row per differing field; jsonl: an object per record")
        ->option_text("text|csv|jsonl")
        ->check(CLI::IsMember({"text", "csv", "jsonl"}));
    command.add_flag("--summary", settings.summary, "Print only the counts of added, removed and changed records");
    command.add_option("--encoding", settings.encoding,
                       "The registers' 8-bit encoding (cp1252, latin1, cp437, ...): their text "
                       "goes out as UTF-8")
        ->option_text("ENC");
    command.add_option("OLD", settings.old_path, "The register to compare from: a file of records")->type_name("");
    command.add_option("NEW", settings.new_path, "The register to compare to (default: this register)")
        ->type_name("");
    add_as_of_options(command, settings.as_of);
    command.footer(
        "Compares two registers record by record, matched by ID (the k-th record of an "
        "ID in OLD with its k-th in NEW): records added, removed or changed, in NEW's "
        "order, then the removed ones in OLD's order. A field's text is its bytes up to "
        "its NUL. Without NEW, this register as it stands at one moment. A CSV, JSON Lines "
        "or SQLite file is refused, naming what reads it. Exit status 0 "
        "when they are the same, 1 when they differ, 2 on trouble.\n");
}

}  // namespace

const admin_command diff_command = {"diff", "Show what changed between two registers", add_diff_options,
                                    run_diff};
