// Fuzz target for the readers of imported files: CSV rows and JSON Lines
// objects, which come from outside the register and may hold anything.
//
//   byte 0     bits 0-4: the size of the pieces the file arrives in,
//              1 + (bits % 32); bit 5: --cut; bit 6: --spreadsheet;
//              bit 7: the register's encoding is latin1
//   byte 1     bits 0-1: the CSV delimiter (comma, semicolon, TAB, |);
//              bits 2-3: the file's encoding (UTF-8 as it is, or latin1,
//              UTF-16 or Shift_JIS decoded as it is read)
//   the rest   the file
//
// Besides the sanitizers: the CSV gives the same rows and the same error in
// pieces as in one read (also decoded from the file's encoding, a
// character cut between pieces); every line that parses as a JSON object
// gives back the same members once written out again with the export's
// writer; and the import's own readers (the JSON Lines line splitting, the
// column and key mapping, the checks of every value, the spreadsheet's
// guards) come to the same problems, cuts and records in pieces as in one
// read, every record they build having a NUL at the end of each field and
// an ID.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/csv.hpp"
#include "exchange/import_rows.hpp"
#include "exchange/input_buffer.hpp"
#include "exchange/json.hpp"
#include "exchange/text_encoding.hpp"
#include "ids/id_set.hpp"
#include "text.hpp"

namespace {

// A broken promise: the fuzzer records the input as a crash.
void expect(bool holds) {
    if (!holds) std::abort();
}

// The text in a file of its own, read from the start; closed on the way
// out.
class memory_file {
public:
    explicit memory_file(std::string_view text) : fd_(memfd_create("imported", MFD_CLOEXEC)) {
        expect(fd_ >= 0);
        expect(write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
        lseek(fd_, 0, SEEK_SET);
    }
    ~memory_file() { close(fd_); }
    memory_file(const memory_file&) = delete;
    memory_file& operator=(const memory_file&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// How the file is read: in pieces of `chunk` bytes, decoded from
// `encoding` (none: as it is), values separated by `delimiter`.
struct reading {
    std::size_t chunk;
    const char* encoding;
    char delimiter;
};

void decode(input_buffer& input, const reading& how) {
    if (how.encoding != nullptr) input.decode_from(*stream_decoder::open(how.encoding));
}

// Every row, values separated by a byte no row can hold unquoted, then the
// error. Rows keep at most four values.
std::string csv_rows(std::string_view text, const reading& how) {
    memory_file file(text);
    input_buffer input(file.fd(), "in", 4096, how.chunk);
    decode(input, how);
    csv_reader reader(input, how.delimiter);
    reader.keep_at_most(4);
    std::string rows;
    csv_row row;
    while (reader.next(row)) {
        expect(row.values.size() == std::min<std::size_t>(row.count, 4));
        rows += std::to_string(row.line) + ":" + std::to_string(row.count) + (row.blank ? "b:" : ":");
        for (std::string_view value : row.values) rows.append(value).append(1, '\0');
    }
    rows += reader.error().value_or("");
    return rows;
}

bool fields_end_in_nul(const rcrd& r) {
    const auto* bytes = reinterpret_cast<const char*>(&r);
    for (const stored_field& f : record_fields) {
        if (bytes[f.offset + f.width - 1] != '\0') return false;
    }
    return true;
}

// What the import makes of the file: the problems it reports, its cuts,
// and the records of its sound rows.
std::string imported(std::string_view text, const reading& how, bool jsonl, row_rules rules, bool spreadsheet,
                     std::optional<text_converter>& converter) {
    memory_file file(text);
    input_buffer input(file.fd(), "in", 4096, how.chunk);
    decode(input, how);
    std::string outcome;
    problem_list problems("in", [&](std::string_view sentence) { outcome.append(sentence).append(1, '\n'); });
    id_set ids;
    sound_rows rows;
    row_checker checker(rules, converter, ids, problems, rows);
    std::string records;
    rcrd record;
    auto take = [&](std::size_t line, const row_values& values) {
        if (checker.check(line, values, record)) {
            expect(fields_end_in_nul(record) && !stored_id(record).empty());
            records += std::to_string(line) + ":";
            records.append(reinterpret_cast<const char*>(&record), sizeof record);
        }
        return true;
    };
    if (jsonl) {
        read_jsonl(input, problems, take);
    } else {
        read_csv(input, csv_settings{how.delimiter, spreadsheet}, problems, take);
    }
    if (problems.any()) problems.finish();
    expect(rows.size() == ids.size() && rows.first_cuts.size() <= std::min<std::uint64_t>(rows.cut_count, 20));
    outcome += "cut " + std::to_string(rows.cut_count) + " in " + std::to_string(rows.size()) + " rows\n";
    for (const sound_rows::cut& c : rows.first_cuts) {
        expect(c.after < c.before && c.after < record_fields[c.field].width);
        outcome += std::to_string(c.line) + ":" + std::to_string(c.field) + ":" + std::to_string(c.before) + "\n";
    }
    return outcome + records;
}

void json_lines(std::string_view text) {
    json_object_reader lines, again;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (!lines.read(text.substr(start, end - start))) {
            const std::vector<json_member>& members = lines.members();
            std::string line = "{";
            for (const json_member& m : members) {
                expect(is_valid_utf8(m.key) && is_valid_utf8(m.value));
                if (line.size() > 1) line += ',';
                append_json_string(line, m.key);
                line += ':';
                append_json_string(line, m.value);
            }
            line += '}';
            expect(!again.read(line) && again.members().size() == members.size());
            for (std::size_t i = 0; i < members.size(); ++i) {
                expect(again.members()[i].key == members[i].key && again.members()[i].value == members[i].value);
            }
        }
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const row_rules rules{(data[0] & 0x20) != 0};
    const bool spreadsheet = (data[0] & 0x40) != 0;
    static std::optional<text_converter> latin1 =
        text_converter::open("latin1", text_converter::direction::from_utf8);
    std::optional<text_converter> as_given;
    std::optional<text_converter>& converter = (data[0] & 0x80) != 0 ? latin1 : as_given;
    constexpr char delimiters[] = {',', ';', '\t', '|'};
    constexpr const char* encodings[] = {nullptr, "latin1", "UTF-16", "SHIFT_JIS"};
    const reading in_pieces{1 + data[0] % 32u, encodings[(data[1] >> 2) & 3], delimiters[data[1] & 3]};
    reading at_once = in_pieces;
    at_once.chunk = input_buffer::default_chunk;
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    expect(csv_rows(text, in_pieces) == csv_rows(text, at_once));
    json_lines(text);
    for (bool jsonl : {false, true}) {
        expect(imported(text, in_pieces, jsonl, rules, spreadsheet, converter) ==
               imported(text, at_once, jsonl, rules, spreadsheet, converter));
    }
    return 0;
}
