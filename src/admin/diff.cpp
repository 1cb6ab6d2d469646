// diff: what changed between two registers, record by record.
//
// OLD and NEW are each read as a snapshot (NEW by default this register's
// `filename`), so a session may go on meanwhile; the matching and the
// order are the diff engine's (register_diff.hpp). Exit statuses as
// diff(1) has them: 0 the same, 1 different, 2 trouble.
#include <CLI/CLI.hpp>
#include <array>
#include <string>

#include "command.hpp"
#include "console.hpp"
#include "text.hpp"
#include "csv.hpp"
#include "export_formats.hpp"
#include "json.hpp"
#include "output.hpp"
#include "register_diff.hpp"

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
};
diff_settings settings;

constexpr std::string_view kind_names[] = {"added", "removed", "changed"};
constexpr std::string_view kind_signs[] = {"+ ", "- ", "~ "};

std::string_view name_of(change_kind kind) { return kind_names[static_cast<int>(kind)]; }

// A record's texts as the format wants them: as stored or as UTF-8 (for
// JSON, or converted from --encoding), and shown safely on a terminal.
class text_of_records {
public:
    text_of_records(record_text old_text, record_text new_text, bool on_terminal)
        : old_(std::move(old_text)), new_(std::move(new_text)), on_terminal_(on_terminal) {}

    // The texts of the change's records; the sentence for a field that is
    // not valid in its encoding.
    std::optional<std::string> prepare(const record_change& change) {
        if (change.old_image) {
            if (auto failed = prepare_one(old_, *change.old_image, change.old_record, "OLD", old_values_, old_shown_)) {
                return failed;
            }
        }
        if (change.new_image) {
            if (auto failed = prepare_one(new_, *change.new_image, change.new_record, "NEW", new_values_, new_shown_)) {
                return failed;
            }
        }
        return std::nullopt;
    }
    const field_values& old_values() const { return old_values_; }
    const field_values& new_values() const { return new_values_; }

private:
    std::optional<std::string> prepare_one(record_text& text, const rcrd& r, std::uint64_t number,
                                           std::string_view which, field_values& values,
                                           std::array<std::string, record_field_count>& shown) {
        if (auto field = text.prepare(r, values)) {
            return "record " + std::to_string(number) + " of " + std::string(which) + " (ID \"" +
                   shown_safely(stored_id(r)) + "\"): field " + std::string(record_fields[*field].name) +
                   " is not valid in its encoding (--encoding names the register's)";
        }
        if (!on_terminal_) return std::nullopt;
        for (std::size_t i = 0; i < record_field_count; ++i) {
            shown[i] = shown_safely(values[i]);
            values[i] = shown[i];
        }
        return std::nullopt;
    }

    record_text old_, new_;
    bool on_terminal_;
    field_values old_values_{}, new_values_{};
    std::array<std::string, record_field_count> old_shown_, new_shown_;
};

// ---------------------------------------------------------------------------
// The formats

void append_text(std::string& out, const record_change& change, const text_of_records& text) {
    const field_values& values = change.new_image ? text.new_values() : text.old_values();
    out.append(kind_signs[static_cast<int>(change.kind)]).append(values[0]).append("\n");
    if (change.kind != change_kind::changed) return;
    for (std::size_t i = 0; i < record_field_count; ++i) {
        if (!change.fields.test(i)) continue;
        out.append("  ").append(record_fields[i].name).append(": ");
        out.append(text.old_values()[i]).append(" \u2192 ").append(text.new_values()[i]).append("\n");
    }
}

std::uint64_t number_of(const record_change& change) {
    return change.kind == change_kind::removed ? change.old_record : change.new_record;
}

void append_csv(std::string& out, const record_change& change, const text_of_records& text) {
    const std::string number = std::to_string(number_of(change));
    const field_values& id_values = change.new_image ? text.new_values() : text.old_values();
    for (std::size_t i = 0; i < record_field_count; ++i) {
        if (change.kind == change_kind::changed && !change.fields.test(i)) continue;
        const std::string_view old_value = change.old_image ? text.old_values()[i] : "";
        const std::string_view new_value = change.new_image ? text.new_values()[i] : "";
        const std::array<std::string_view, 6> row = {name_of(change.kind), id_values[0], number,
                                                     record_fields[i].name, old_value, new_value};
        append_csv_record(out, row);
    }
}

void append_jsonl(std::string& out, const record_change& change, const text_of_records& text) {
    const field_values& id_values = change.new_image ? text.new_values() : text.old_values();
    out.append("{\"change\":\"").append(name_of(change.kind)).append("\",\"pri_id\":");
    append_json_string(out, id_values[0]);
    out.append(",\"record\":").append(std::to_string(number_of(change)));
    switch (change.kind) {
        case change_kind::added:
            out.append(",\"new\":");
            append_json_record(out, text.new_values());
            break;
        case change_kind::removed:
            out.append(",\"old\":");
            append_json_record(out, text.old_values());
            break;
        case change_kind::changed: {
            char separator = '{';
            out.append(",\"fields\":");
            for (std::size_t i = 0; i < record_field_count; ++i) {
                if (!change.fields.test(i)) continue;
                out.append(1, separator).append("\"").append(record_fields[i].name).append("\":{\"old\":");
                append_json_string(out, text.old_values()[i]);
                out.append(",\"new\":");
                append_json_string(out, text.new_values()[i]);
                out.append("}");
                separator = ',';
            }
            out.append("}");
            break;
        }
    }
    out.append("}\n");
}

struct format_entry {
    std::string_view name;
    void (*append)(std::string& out, const record_change& change, const text_of_records& text);
    const char* header;  // the first line, if any
};
constexpr format_entry formats[] = {
    {"text", append_text, nullptr},
    {"csv", append_csv, "change,pri_id,record,field,old,new\r\n"},
    {"jsonl", append_jsonl, nullptr},
};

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
    if (snapshot->whole_records() > register_diff::most_records) {
        report_safely(snapshot->file().name() + " holds more records than diff can compare");
        return std::nullopt;
    }
    return snapshot;
}

std::optional<text_converter> converter_for(const std::string& encoding) {
    return text_converter::open(encoding, text_converter::direction::to_utf8);
}

int run_diff() {
    const diff_settings& options = settings;
    const format_entry* format = &formats[0];
    for (const format_entry& entry : formats) {
        if (entry.name == options.format) format = &entry;
    }
    if (!options.encoding.empty() && !converter_for(options.encoding)) {
        return usage_failure("diff", "iconv knows no encoding \"" + shown_safely(options.encoding) + "\"");
    }
    // JSON holds Unicode text; text and CSV are as stored unless an
    // encoding is named.
    const bool utf8 = format->name == "jsonl" || !options.encoding.empty();
    auto text_form = [&] {
        return record_text(utf8 ? record_text::form::utf8 : record_text::form::as_stored,
                           options.encoding.empty() ? std::nullopt : converter_for(options.encoding));
    };
    const bool on_terminal = format->name != "jsonl" && output_is_terminal();
    text_of_records text(text_form(), text_form(), on_terminal);

    auto old_register = snapshot_of(options.old_path);
    if (!old_register) return exit_trouble;
    auto new_register = snapshot_of(options.new_path);
    if (!new_register) return exit_trouble;

    text_output out;
    if (format->header && !options.summary) out.text() += format->header;
    std::optional<std::string> trouble;
    register_diff diff(old_register->file(), old_register->size(), new_register->file(), new_register->size());
    auto failed = diff.run([&](const record_change& change) {
        if (options.summary) return true;
        if ((trouble = text.prepare(change))) return false;
        format->append(out.text(), change, text);
        out.maybe_flush();
        return true;
    });
    if (failed) trouble = failed->message();
    if (trouble) {
        out.flush();
        report_safely(*trouble);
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
    command.add_option("OLD", settings.old_path, "The register to compare from: a file of records")
        ->required()
        ->type_name("");
    command.add_option("NEW", settings.new_path, "The register to compare to (default: this register)")
        ->type_name("");
    command.footer(
        "Compares two registers record by record, matched by ID (the k-th record of an "
        "ID in OLD with its k-th in NEW): records added, removed or changed, in NEW's "
        "order, then the removed ones in OLD's order. A field's text is its bytes up to "
        "its NUL. Without NEW, this register as it stands at one moment. Exit status 0 "
        "when they are the same, 1 when they differ, 2 on trouble.\n");
}

}  // namespace

const admin_command diff_command = {"diff", "Show what changed between two registers", add_diff_options,
                                    run_diff};
