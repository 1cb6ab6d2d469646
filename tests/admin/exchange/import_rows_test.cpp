// import's row readers on their own: JSON Lines split into lines however
// the file ends, and the hint for a JSON Lines file read as CSV however it
// arrives.
#include "exchange/import_rows.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A JSON Lines row holding `id` as its ID and `name` in every other field.
std::string json_row(const std::string& id, const std::string& name) {
    std::string line = "{\"pri_id\":\"" + id + "\"";
    for (const stored_field& f : record_fields) {
        if (f.name != "pri_id") line += ",\"" + std::string(f.name) + "\":\"" + name + "\"";
    }
    return line + "}";
}

// Each row the reader hands over as "LINE:ID:NAME", then the problems.
std::vector<std::string> jsonl_rows(const std::string& text) {
    int fd = memfd_create("rows", MFD_CLOEXEC);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    lseek(fd, 0, SEEK_SET);
    std::vector<std::string> said;
    problem_list problems("in", [&](std::string_view sentence) { said.emplace_back(sentence); });
    input_buffer input(fd, "in");
    std::vector<std::string> rows;
    read_jsonl(input, problems, [&](std::size_t line, const row_values& values) {
        rows.push_back(std::to_string(line) + ":" + std::string(values[0]) + ":" + std::string(values[1]));
        return true;
    });
    close(fd);
    rows.insert(rows.end(), said.begin(), said.end());
    return rows;
}

TEST(ImportRows, JsonLinesAreSplitWholeHoweverTheFileEnds) {
    const std::string a = json_row("A1", "x"), b = json_row("B2", std::string(20, 'y'));
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {a + "\n" + b + "\n", {"1:A1:x", "2:B2:" + std::string(20, 'y')}},
        // The last line, longer than the one before, without its newline.
        {a + "\n" + b, {"1:A1:x", "2:B2:" + std::string(20, 'y')}},
        {"\xEF\xBB\xBF" + a + "\r\n" + b + "\r\n", {"1:A1:x", "2:B2:" + std::string(20, 'y')}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(jsonl_rows(text), expected) << text;
}

// What the CSV reader says of a file arriving in pieces of `chunk` bytes.
std::vector<std::string> csv_problems(const std::string& text, std::size_t chunk) {
    int fd = memfd_create("rows", MFD_CLOEXEC);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    lseek(fd, 0, SEEK_SET);
    std::vector<std::string> said;
    problem_list problems("in", [&](std::string_view sentence) { said.emplace_back(sentence); });
    input_buffer input(fd, "in", input_buffer::default_limit, chunk);
    read_csv(input, csv_settings{}, problems, [](std::size_t, const row_values&) { return true; });
    close(fd);
    return said;
}

TEST(ImportRows, AJsonLinesFileReadAsCsvGetsItsHintInPiecesOfAnySize) {
    const std::string file = "\xEF\xBB\xBF" + json_row("A1", "x") + "\n";
    const auto whole = csv_problems(file, input_buffer::default_chunk);
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(whole.back(), "in, line 1: the file looks like JSON Lines: --format jsonl reads it");
    for (std::size_t chunk : {1, 2, 3, 4, 7}) EXPECT_EQ(csv_problems(file, chunk), whole) << chunk;
}

}  // namespace
