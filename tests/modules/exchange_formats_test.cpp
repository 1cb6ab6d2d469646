// The exchange formats on their own: the CSV reader (also with its input
// arriving a few bytes at a time), JSON strings both ways, UTF-8 checks and
// iconv conversions.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "csv.hpp"
#include "input_buffer.hpp"
#include "json.hpp"
#include "text_encoding.hpp"

namespace {

// What a reader made of a text: each row as "LINE:value|value|...", then
// the error if there was one.
std::vector<std::string> read_rows(std::string_view text, std::size_t chunk) {
    // A memfd is an anonymous file in memory: it gives input_buffer a real descriptor to read and
    // leaves nothing on disk to clean up.
    int fd = memfd_create("csv", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The write left the file offset at the end of the text; without going back to 0 the reader
    // would find no input.
    lseek(fd, 0, SEEK_SET);
    // 4096 is the limit that the error for an overlong row quotes, and chunk is how much of the
    // text arrives at a time.
    input_buffer input(fd, "in", 4096, chunk);
    csv_reader reader(input);
    std::vector<std::string> rows;
    csv_row row;
    while (reader.next(row)) {
        std::string shown = std::to_string(row.line) + ":";
        // The separator goes before each value but the first, so "," shows as "1:|", two empty
        // values. A row without values and a row with one empty value would look the same, just
        // "LINE:".
        for (std::size_t i = 0; i < row.values.size(); ++i) shown += (i ? "|" : "") + std::string(row.values[i]);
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
        {",\n\n", {"1:|", "2:"}},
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

TEST(Json, StringsGoOutEscapedAndComeBackWhole) {
    std::string out;
    // The literal is split after \x1b and \x7f because a hex escape takes in every hex digit that
    // follows: the d and the c1 would become part of it.
    append_json_string(out, "q\"b\\t\tn\ne\x1b" "d\x7f" "c1\xc2\x85 \xc3\xa9");
    EXPECT_EQ(out, "\"q\\\"b\\\\t\\tn\\ne\\u001bd\\u007fc1\\u0085 \xc3\xa9\"");

    std::vector<json_member> members;
    // out brings its own quotes. The CR after the brace must be accepted, as a line from a CR LF
    // file ends so. The surrogate pair d83d de00 is 0x10000 + (0x3d << 10) + 0x200 = U+1F600, four
    // bytes in UTF-8.
    auto problem = parse_json_object(" {\"k\" : " + out + ", \"s\":\"\\ud83d\\ude00\\/\"}\r", members);
    ASSERT_FALSE(problem) << *problem;
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].value, "q\"b\\t\tn\ne\x1b" "d\x7f" "c1\xc2\x85 \xc3\xa9");
    EXPECT_EQ(members[1].value, "\xf0\x9f\x98\x80/");

    const std::vector<std::pair<std::string, std::string>> bad = {
        {"[]", "the line is not a JSON object"},
        {"{\"a\":1}", "the value of key a is not a string"},
        {"{\"a\":\"x\" \"b\":\"y\"}", "no ',' or '}' after key a"},
        {"{\"a\":\"x\"} x", "text after the object's closing '}'"},
        {"{\"a\":\"\\ud800\"}", "the value of key a has a lone surrogate escape"},
        {"{\"a\":\"\\q\"}", "the value of key a has an unknown escape"},
        {"{\"a\":\"tab\there\"}", "the value of key a holds a raw control character"},
        {"{\"a\":\"\xc3\"}", "the value of key a is not valid UTF-8"},
        {"{\"a\":\"open}", "the value of key a is not closed"},
    };
    for (const auto& [line, expected] : bad) {
        auto wrong = parse_json_object(line, members);
        ASSERT_TRUE(wrong) << line;
        EXPECT_EQ(*wrong, expected) << line;
    }
}

TEST(TextEncoding, Utf8IsCheckedStrictly) {
    for (std::string_view good : {"", "plain ascii text", "\xc3\xa9", "\xe2\x82\xac", "\xf4\x8f\xbf\xbf",
                                  "12345678\xc3\xa9" "12345678"}) {
        EXPECT_TRUE(is_valid_utf8(good)) << good;
    }
    // In order: a lone continuation byte, "/" in an overlong form of two and of three bytes, the
    // surrogate U+D800, and U+110000, one past the last code point. Then come sequences cut short,
    // one of them behind eight ASCII bytes, and a byte UTF-8 never uses.
    for (std::string_view bad : {"\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                 "\xc3", "abcdefgh\xe2\x82", "\xff"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
}

TEST(TextEncoding, ConvertsBothWaysAndRefusesWhatDoesNotFit) {
    auto from_cp1252 = text_converter::open("cp1252", text_converter::direction::to_utf8);
    auto to_cp1252 = text_converter::open("cp1252", text_converter::direction::from_utf8);
    ASSERT_TRUE(from_cp1252 && to_cp1252);
    std::string out;
    ASSERT_TRUE(from_cp1252->convert("caf\xe9 \x80", out));
    EXPECT_EQ(out, "caf\xc3\xa9 \xe2\x82\xac");
    // out still holds the previous result and is not cleared here: convert has to replace the
    // text, not append to it.
    ASSERT_TRUE(to_cp1252->convert("caf\xc3\xa9 \xe2\x82\xac", out));
    EXPECT_EQ(out, "caf\xe9 \x80");
    EXPECT_FALSE(from_cp1252->convert("x\x81", out)) << "0x81 is no character in cp1252";
    EXPECT_FALSE(to_cp1252->convert("\xce\xa9", out)) << "cp1252 has no Omega";

    // EBCDIC keeps no ASCII byte as it is: every text goes through iconv.
    auto ebcdic = text_converter::open("cp037", text_converter::direction::to_utf8);
    ASSERT_TRUE(ebcdic);
    ASSERT_TRUE(ebcdic->convert("\xc1\xc2", out));
    EXPECT_EQ(out, "AB");

    EXPECT_FALSE(text_converter::open("no-such-encoding", text_converter::direction::to_utf8));
    // The suffix //TRANSLIT asks iconv to put lookalikes in place of characters that do not fit.
    // Accepting it in a name would undo the refusals checked above.
    EXPECT_FALSE(text_converter::open("latin1//TRANSLIT", text_converter::direction::from_utf8));
}

}  // namespace
