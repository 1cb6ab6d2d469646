// CSV both ways: the writer quotes only what must be quoted; the reader
// takes rows as a spreadsheet writes them, also with its input arriving a
// few bytes at a time.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/csv.hpp"
#include "exchange/input_buffer.hpp"

namespace {

TEST(CsvRecord, QuotesOnlyWhatMustBeQuoted) {
    const std::vector<std::string_view> fields = {
        "A1", "Smith, John", "say \"hi\"", "", " padded ", "two\nlines", "=1+2", "Jos\xc3\xa9", "lone\rCR"};
    std::string out;
    append_csv_record(out, fields);
    // A lone CR would end the row for a reader that takes CR as a line end.
    EXPECT_EQ(out,
              "A1,\"Smith, John\",\"say \"\"hi\"\"\",\"\",\" padded \",\"two\nlines\",=1+2,"
              "Jos\xc3\xa9,\"lone\rCR\"\r\n");
}

// How a reader is set up: the delimiter, and how many values a row keeps.
struct reader_setup {
    char delimiter = ',';
    std::size_t kept = SIZE_MAX;
};

// What a reader made of a text: each row as "LINE:value|value|...", with
// " (N values)" when it kept fewer than the row had and " (blank)" for a
// blank line, then the error if there was one.
std::vector<std::string> read_rows(std::string_view text, std::size_t chunk, reader_setup setup = {}) {
    int fd = memfd_create("csv", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    lseek(fd, 0, SEEK_SET);
    input_buffer input(fd, "in", 4096, chunk);
    csv_reader reader(input, setup.delimiter);
    reader.keep_at_most(setup.kept);
    std::vector<std::string> rows;
    csv_row row;
    while (reader.next(row)) {
        std::string shown = std::to_string(row.line) + ":";
        for (std::size_t i = 0; i < row.values.size(); ++i) shown += (i ? "|" : "") + std::string(row.values[i]);
        if (row.count != row.values.size()) shown += " (" + std::to_string(row.count) + " values)";
        if (row.blank) shown += " (blank)";
        rows.push_back(shown);
    }
    if (reader.error()) rows.push_back("error " + *reader.error());
    close(fd);
    return rows;
}

struct csv_case {
    std::string text;
    std::vector<std::string> rows;
};

TEST(CsvReader, ReadsRowsAndCountsLinesAsAnEditorDoes) {
    const std::vector<csv_case> cases = {
        {"a,b\r\nc,d\n", {"1:a|b", "2:c|d"}},
        {"\xEF\xBB\xBFid,x\nno newline at the end", {"1:id|x", "2:no newline at the end"}},
        {"\"multi\r\nline\",\"q\"\"uote\"\nnext,\"\"\n", {"1:multi\r\nline|q\"uote", "3:next|"}},
        {"a\rb,c\n", {"1:a\rb|c"}},
        {"\"q\"\r\n\"r\"\r\n", {"1:q", "2:r"}},
        {",\n\n", {"1:|", "2: (blank)"}},
        {" \t\r\n\"\"\n\" \"\n", {"1: \t (blank)", "2:", "3: "}},
        {"a,\"open\nb\n", {"error line 1: a quoted value is not closed"}},
        {"a\nx\"y\n", {"1:a", "error line 2: a quote inside a value that does not start with one"}},
        {"\"x\"y\n", {"error line 1: text after a quoted value's closing quote"}},
        {"a,\"" + std::string(5000, 'z') + "\"\n", {"error line 1: a row longer than 4096 bytes"}},
    };
    for (const csv_case& c : cases) {
        EXPECT_EQ(read_rows(c.text, input_buffer::default_chunk), c.rows) << c.text;
        // The same rows when the input arrives in pieces of every small size:
        // a value, a quote pair or a CR LF cut between two reads.
        for (std::size_t chunk = 1; chunk <= 9; ++chunk) {
            EXPECT_EQ(read_rows(c.text, chunk), c.rows) << c.text << " in pieces of " << chunk;
        }
    }
}

TEST(CsvReader, SplitsOnItsDelimiterAndKeepsAtMostTheValuesAsked) {
    struct setup_case {
        reader_setup setup;
        std::string text;
        std::vector<std::string> rows;
    };
    const std::vector<setup_case> cases = {
        {{';'}, "a;b,c;\"d;e\"\n", {"1:a|b,c|d;e"}},
        {{'\t'}, "a\tb c\t\n", {"1:a|b c|"}},
        // Counted past the limit, kept up to it: a quoted value past it
        // still spans its lines.
        {{',', 2}, "a,b,c,\"d\ne\"\nf\n", {"1:a|b (4 values)", "3:f"}},
        {{',', 1}, std::string(3000, ',') + "\n", {"1: (3001 values)"}},
    };
    for (const setup_case& c : cases) {
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, input_buffer::default_chunk}) {
            EXPECT_EQ(read_rows(c.text, chunk, c.setup), c.rows) << c.text << " in pieces of " << chunk;
        }
    }
}

}  // namespace
