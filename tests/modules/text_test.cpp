// Stored text made safe for a terminal, typed text cut between
// characters, and UTF-8 checked strictly.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "console.hpp"
#include "text_encoding.hpp"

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

TEST(TextEncoding, Utf8IsCheckedStrictly) {
    for (std::string_view good : {"", "plain ascii text", "\xc3\xa9", "\xe2\x82\xac", "\xf4\x8f\xbf\xbf",
                                  "12345678\xc3\xa9" "12345678"}) {
        EXPECT_TRUE(is_valid_utf8(good)) << good;
    }
    for (std::string_view bad : {"\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                 "\xc3", "abcdefgh\xe2\x82", "\xff"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
}

}  // namespace
