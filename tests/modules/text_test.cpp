// The text module: stored text made safe for a terminal, measured in
// columns and checked as UTF-8, and typed text cut between characters.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "text.hpp"

namespace {

struct shown_case {
    std::string_view stored;
    std::string_view shown;
};

TEST(ShownSafely, MakesEveryControlVisibleAndKeepsText) {
    const shown_case cases[] = {
        {"plain text, TAB\there", "plain text, TAB\there"},
        {"\x1b]0;PWNED\x07\x1b[2J\x1b[31m red", "^[]0;PWNED^G^[[2J^[[31m red"},
        {std::string_view("nul\0cr\r\nlf", 10), "nul^@cr^M^Jlf"},
        {"del\x7f", "del^?"},
        {"C1 in UTF-8: \xc2\x9b" "and \xc2\x80", "C1 in UTF-8: \\xC2\\x9Band \\xC2\\x80"},
        {"lone \x9b byte", "lone \\x9B byte"},
        {"Jos\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0", "Jos\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
        {"latin-1 Jos\xe9 M\xfcller", "latin-1 Jos\xe9 M\xfcller"},
        {"cut \xe2\x82", "cut \xe2\\x82"},
        {"\x01\x1f\x20", "^A^_ "},
        {"lone \x80\x9f\xa0\xc2 \xc2\x9f\xc2\xa0", "lone \\x80\\x9F\xa0\xc2 \\xC2\\x9F\xc2\xa0"},
        // The bidirectional controls at both ends of their two ranges, and
        // their neighbours, which stay.
        {"Bob\xe2\x80\xae" "eeL moT", "Bob<U+202E>eeL moT"},
        {"\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9", "<U+202A><U+2066><U+2069>"},
        {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown_safely(c.stored), c.shown) << c.stored;
}

struct cut_case {
    std::string_view text;
    std::size_t limit;
    std::size_t kept;
};

TEST(CutAtCharacter, NeverSplitsAUtf8Character) {
    const cut_case cases[] = {
        {"abcdef", 4, 4},
        {"abc", 4, 3},
        {"ab\xc3\xa9", 3, 2},              // two-byte character across the cut
        {"ab\xc3\xa9", 4, 4},              // ... ending exactly at it
        {"a\xe2\x82\xac", 2, 1},           // three bytes, cut after the first
        {"a\xe2\x82\xac", 3, 1},           // ... after the second
        {"a\xf0\x9f\x98\x80z", 4, 1},      // four bytes
        {"a\xf0\x9f\x98\x80z", 5, 5},
        {"ab\xe9\xe9\xe9", 3, 3},          // 8-bit text: cut where it falls
        {"\xc3\xa9\xff\xc3\xa9", 4, 4},    // not valid UTF-8 as a whole
        // A line cut short at the line limit ends inside a character; it
        // was typed as UTF-8 all the same.
        {"a\xc3\xa9\xc3", 2, 1},
        {"a\xc3\xa9\xf0\x9f\x98", 4, 3},  // the cut inside the last one
        // ... but a wrong byte there is 8-bit text.
        {"a\xc3\xa9\xa9", 2, 2},
        {"a\xc3\xa9\xe0\x80", 2, 2},      // E0 80 starts no sequence
        {"", 0, 0},
        {"\xc3\xa9", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cut_at_character(c.text, c.limit), c.kept) << c.text << " at " << c.limit;
    }
}

TEST(Utf8, IsCheckedStrictly) {
    for (std::string_view good : {"", "plain ascii text", "\xc3\xa9", "\xe2\x82\xac", "\xf4\x8f\xbf\xbf",
                                  "12345678\xc3\xa9" "12345678"}) {
        EXPECT_TRUE(is_valid_utf8(good)) << good;
    }
    // Wrong bytes also right after runs of ASCII shorter and longer than
    // eight bytes.
    for (std::string_view bad : {"\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                 "\xc3", "abcdefgh\xe2\x82", "\xff", "abcdefg\xed\xa0\x80",
                                 "abcdefghijklmnop\xf5\x80\x80\x80"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
}

struct columns_case {
    std::string_view text;
    std::size_t columns;  // text_columns(text)
    std::size_t fit;      // columns allowed to cut_to_columns
    std::size_t kept;     // bytes it keeps
};

// A UTF-8 character takes one column; so does every byte outside one.
TEST(Columns, CountCharactersAndCutBetweenThem) {
    const columns_case cases[] = {
        {"abc", 3, 2, 2},
        {"abc", 3, 5, 3},
        {"Jos\xc3\xa9 M", 6, 4, 5},
        {"\xf0\x9f\x98\x80x", 2, 1, 4},
        {"latin-1 \xe9\xe9", 10, 9, 9},
        {"cut \xe2\x82", 6, 5, 5},  // a sequence cut short: a column a byte
        {"", 0, 3, 0},
        {"ab", 2, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_columns(c.text), c.columns) << c.text;
        EXPECT_EQ(cut_to_columns(c.text, c.fit), c.kept) << c.text << " in " << c.fit;
    }
}

}  // namespace
