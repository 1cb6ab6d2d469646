// export --format csv and --format jsonl (and find --format csv): the
// records as text, built in one buffer and written out in large pieces to
// the -o file or to standard output.
#include "exchange/csv.hpp"
#include "exchange/export_formats.hpp"
#include "exchange/json.hpp"
#include "text.hpp"

namespace {

// What the text formats share: a subclass's append only adds a record to out_'s buffer, and write
// then lets out_ decide whether to flush. The record number is dropped, as the text has no column
// for it.
class text_writer : public record_writer {
public:
    explicit text_writer(std::optional<output_file> file) : out_(std::move(file)) {}

    std::optional<failure> write(std::uint64_t, const field_values& values) override {
        append(values);
        return out_.maybe_flush();
    }

    std::optional<failure> finish() override { return out_.finish(); }

protected:
    virtual void append(const field_values& values) = 0;
    text_output out_;
};

class csv_writer final : public text_writer {
public:
    // The base class is built before the members, so out_ can already be asked about the terminal
    // here.
    csv_writer(std::optional<output_file> file, bool spreadsheet)
        : text_writer(std::move(file)), spreadsheet_(spreadsheet), on_terminal_(out_.to_terminal()) {
        // The byte-order mark must come before the header. Import also goes by it: without
        // --spreadsheet, it refuses guarded values in a file that has one.
        if (spreadsheet_) out_.text() += "\xEF\xBB\xBF";
        field_values names;
        for (std::size_t i = 0; i < record_field_count; ++i) names[i] = record_fields[i].name;
        append_csv_record(out_.text(), names);
    }

private:
    void append(const field_values& values) override {
        if (!spreadsheet_ && !on_terminal_) {
            append_csv_record(out_.text(), values);
            return;
        }
        // Starts as the record's own values; only those rewritten below are replaced, their text
        // held in changed_, which lasts beyond this call.
        field_values changed = values;
        for (std::size_t i = 0; i < record_field_count; ++i) {
            if (on_terminal_) {
                changed_[i] = shown_safely(values[i]);
            } else if (needs_spreadsheet_guard(values[i])) {
                changed_[i] = values[i];
            } else {
                // Leaves the value as it came; changed_[i] may still hold an earlier record's
                // text, which is not used.
                continue;
            }
            // Tested on the text about to be written, which on a terminal may differ from the
            // stored value.
            if (spreadsheet_ && needs_spreadsheet_guard(changed_[i])) changed_[i].insert(0, "'");
            changed[i] = changed_[i];
        }
        append_csv_record(out_.text(), changed);
    }

    bool spreadsheet_;
    bool on_terminal_;
    std::array<std::string, record_field_count> changed_;
};

class jsonl_writer final : public text_writer {
public:
    using text_writer::text_writer;

private:
    void append(const field_values& values) override {
        append_json_record(out_.text(), values);
        out_.text() += '\n';
    }
};

}  // namespace

// The separator opens the object before the first name and is a comma from then on. No newline is
// added: that is left to the caller.
void append_json_record(std::string& out, const field_values& values) {
    char separator = '{';
    for (std::size_t i = 0; i < record_field_count; ++i) {
        out += separator;
        out += '"';
        out += record_fields[i].name;  // plain ASCII names
        out += "\":";
        append_json_string(out, values[i]);
        separator = ',';
    }
    out += '}';
}

// The constructor has already buffered the header, so an export without records still has one.
std::unique_ptr<record_writer> make_csv_writer(std::optional<output_file> file, bool spreadsheet) {
    return std::make_unique<csv_writer>(std::move(file), spreadsheet);
}

std::unique_ptr<record_writer> make_jsonl_writer(std::optional<output_file> file) {
    return std::make_unique<jsonl_writer>(std::move(file));
}
