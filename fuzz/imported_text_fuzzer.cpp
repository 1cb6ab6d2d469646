// Fuzz target for the readers of imported files: CSV rows and JSON Lines
// objects, which come from outside the register and may hold anything.
//
//   byte 0     the size of the pieces the CSV arrives in, 1 + (byte % 32)
//   the rest   the file
//
// Besides the sanitizers: the CSV gives the same rows and the same error in
// pieces as in one read; every line that parses as a JSON object gives
// back the same members once written out again with the export's writer.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "csv.hpp"
#include "input_buffer.hpp"
#include "json.hpp"
#include "text.hpp"
#include "text_encoding.hpp"

namespace {

// A broken promise: the fuzzer records the input as a crash.
void expect(bool holds) {
    if (!holds) std::abort();
}

// Every row, values separated by a byte no row can hold unquoted, then the
// error.
std::string csv_rows(std::string_view text, std::size_t chunk) {
    int fd = memfd_create("imported", MFD_CLOEXEC);
    expect(fd >= 0);
    expect(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
    lseek(fd, 0, SEEK_SET);
    input_buffer input(fd, "in", 4096, chunk);
    csv_reader reader(input);
    std::string rows;
    csv_row row;
    while (reader.next(row)) {
        rows += std::to_string(row.line) + ":" + std::to_string(row.values.size()) + ":";
        for (std::string_view value : row.values) rows.append(value).append(1, '\0');
    }
    rows += reader.error().value_or("");
    close(fd);
    return rows;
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
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    expect(csv_rows(text, chunk) == csv_rows(text, input_buffer::default_chunk));
    json_lines(text);
    return 0;
}
