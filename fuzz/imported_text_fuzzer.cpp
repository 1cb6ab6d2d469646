// Fuzz target for the readers of imported files: CSV rows and JSON Lines
// objects, which come from outside the register and may hold anything.
//
//   byte 0     bits 0-4: the size of the pieces the file arrives in,
//              1 + (bits % 32); bit 5: --cut; bit 6: --skip-existing;
//              bit 7: the register's encoding is latin1
//   the rest   the file
//
// Besides the sanitizers: the CSV gives the same rows and the same error in
// pieces as in one read; every line that parses as a JSON object gives
// back the same members once written out again with the export's writer;
// and the import's own readers (the JSON Lines line splitting, the column
// and key mapping, the checks of every value) come to the same problems,
// counts and records in pieces as in one read, every record they build
// having a NUL at the end of each field and an ID.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "csv.hpp"
#include "id_set.hpp"
#include "import_rows.hpp"
#include "input_buffer.hpp"
#include "json.hpp"
#include "text.hpp"
#include "text_encoding.hpp"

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

// Every row, values separated by a byte no row can hold unquoted, then the
// error.
std::string csv_rows(std::string_view text, std::size_t chunk) {
    memory_file file(text);
    input_buffer input(file.fd(), "in", 4096, chunk);
    csv_reader reader(input);
    std::string rows;
    csv_row row;
    while (reader.next(row)) {
        rows += std::to_string(row.line) + ":" + std::to_string(row.values.size()) + ":";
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

// What the import makes of the file: the problems it reports, its counts,
// and the records it would add (after a register holding the ID "A1").
std::string imported(std::string_view text, std::size_t chunk, bool jsonl, row_rules rules,
                     std::optional<text_converter>& converter) {
    memory_file file(text);
    input_buffer input(file.fd(), "in", 4096, chunk);
    std::string outcome;
    problem_list problems("in", [&](std::string_view sentence) { outcome.append(sentence).append(1, '\n'); });
    id_set ids;
    ids.insert("A1", id_set::origin::stored, 1);
    tally counts;
    row_checker checker(rules, converter, ids, problems, counts);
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
        read_csv(input, problems, take);
    }
    if (problems.any()) problems.finish();
    outcome += "cut " + std::to_string(counts.cut) + ", skipped " + std::to_string(counts.skipped) + "\n";
    return outcome + records;
}

void json_lines(std::string_view text) {
    std::vector<json_member> members, again;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (!parse_json_object(text.substr(start, end - start), members)) {
            std::string line = "{";
            for (const json_member& m : members) {
                expect(is_valid_utf8(m.key) && is_valid_utf8(m.value));
                if (line.size() > 1) line += ',';
                append_json_string(line, m.key);
                line += ':';
                append_json_string(line, m.value);
            }
            line += '}';
            expect(!parse_json_object(line, again) && again.size() == members.size());
            for (std::size_t i = 0; i < members.size(); ++i) {
                expect(again[i].key == members[i].key && again[i].value == members[i].value);
            }
        }
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = 1 + data[0] % 32;
    const row_rules rules{(data[0] & 0x20) != 0, (data[0] & 0x40) != 0};
    static std::optional<text_converter> latin1 =
        text_converter::open("latin1", text_converter::direction::from_utf8);
    std::optional<text_converter> as_given;
    std::optional<text_converter>& converter = (data[0] & 0x80) != 0 ? latin1 : as_given;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    expect(csv_rows(text, chunk) == csv_rows(text, input_buffer::default_chunk));
    json_lines(text);
    for (bool jsonl : {false, true}) {
        expect(imported(text, chunk, jsonl, rules, converter) ==
               imported(text, input_buffer::default_chunk, jsonl, rules, converter));
    }
    return 0;
}
