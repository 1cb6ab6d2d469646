// The input readers, fed from a file on standard input as a script would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "console.hpp"
#include "field_input.hpp"

namespace {

// Puts `input` on standard input (through a file, so size is no concern)
// and drops whatever an earlier test left pending.
void feed(const std::string& input) {
    char path[] = "/tmp/console-input-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    lseek(fd, 0, SEEK_SET);
    unlink(path);
    dup2(fd, STDIN_FILENO);
    close(fd);
    discard_pending_input();
}

std::string text(std::span<const char> field) {
    return std::string(field.data(), strnlen(field.data(), field.size()));
}

// One answer read: whether it fitted, and the text stored.
struct answer {
    bool whole;
    std::string stored;
};

// Reads two answers into a field of `size` bytes with `read`.
template <typename Reader>
void expect_answers(Reader read, std::size_t size, const answer& first, const answer& second) {
    std::vector<char> field(size);
    for (const answer& expected : {first, second}) {
        EXPECT_EQ(read(std::span<char>(field)), expected.whole);
        EXPECT_EQ(text(field), expected.stored);
    }
}

// Two lines read into a field of the given size: each line is taken whole
// with its newline, or cut and the rest of it dropped, and the next line
// stays intact.
TEST(ReadLine, Table) {
    struct {
        const char* name;
        std::string input;
        std::size_t size;
        answer first, second;
    } cases[] = {
        {"two words", "two words\nnext\n", 30, {true, "two words"}, {true, "next"}},
        {"cut", "abcdefgh\nnext\n", 5, {false, "abcd"}, {true, "next"}},
        {"empty line", "\nafter\n", 8, {true, ""}, {true, "after"}},
        {"very long line", std::string(100000, 'a') + "\nB\n", 30,
         {false, std::string(29, 'a')}, {true, "B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        feed(c.input);
        expect_answers(read_line, c.size, c.first, c.second);
    }
}

TEST(ReadLine, ClearsTheWholeFieldFirst) {
    feed("ab\n");
    char field[8];
    std::memset(field, 'X', sizeof field);
    read_line(field);
    EXPECT_EQ(std::string(field, sizeof field), std::string("ab\0\0\0\0\0\0", 8));
}

// Two words read into a field of the given size: blanks and newlines
// before a word are skipped, the blank after it stays pending, and a cut
// word drops the rest of its line.
TEST(ReadWord, Table) {
    struct {
        const char* input;
        std::size_t size;
        answer first, second;
        char pending;  // the next character after the second word
    } cases[] = {
        {"\n\n   A1 B2\n", 10, {true, "A1"}, {true, "B2"}, '\n'},
        {"ABCDEF more\nNXT\n", 4, {false, "ABC"}, {true, "NXT"}, '\n'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        feed(c.input);
        expect_answers(read_word, c.size, c.first, c.second);
        EXPECT_EQ(read_char(), c.pending);
    }
}

TEST(ReadNumber, Table) {
    struct {
        const char* input;
        std::optional<int> number;
        char pending;  // the next character left on the line
    } cases[] = {
        {"12\n", 12, '\n'},
        {"  -1\n", -1, '\n'},
        {"+7\n", 7, '\n'},
        {"2x\n", 2, 'x'},
        {"\n\n4\n", 4, '\n'},
        {"x\n", std::nullopt, 'x'},
        {"-\n", std::nullopt, '-'},
        {"2147483647\n", 2147483647, '\n'},
        {"-2147483648\n", -2147483647 - 1, '\n'},
        {"2147483648\n", std::nullopt, '\n'},
        {"99999999999999999999999999\n", std::nullopt, '\n'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        feed(c.input);
        EXPECT_EQ(read_number(), c.number);
        EXPECT_EQ(read_char(), c.pending);
    }
}

TEST(ReadChar, TakesTheVeryNextCharacterEvenANewline) {
    feed("\nyes\n");
    EXPECT_EQ(read_char(), '\n');
    EXPECT_EQ(read_char(), 'y');
    EXPECT_EQ(read_char(), 'e');
}

// A script reads as a person types: the user name line, the password keys
// with Enter, a key pause, then a menu line.
TEST(ReadKey, TakesTheBytesAfterTheCurrentLine) {
    feed("jail\nopen\nk1\n");
    char user[10];
    read_word(user);
    EXPECT_EQ(text(user), "jail");
    std::string keys;
    for (int key = read_key(); key != 13; key = read_key()) keys += static_cast<char>(key);
    EXPECT_EQ(keys, "open");
    EXPECT_EQ(read_key(), 'k');
    // The rest of the user name's line is still pending, then the menu line.
    EXPECT_EQ(read_char(), '\n');
    EXPECT_EQ(read_number(), 1);
}

TEST(ReadKey, LeavesTheCurrentLinePending) {
    feed("2x\nk");
    EXPECT_EQ(read_number(), 2);
    EXPECT_EQ(read_key(), 'k');
    EXPECT_EQ(read_char(), 'x');
}

TEST(DiscardPendingInput, DropsTheRestOfTheCurrentLineOnly) {
    feed("2x\n3\n");
    EXPECT_EQ(read_number(), 2);
    discard_pending_input();
    EXPECT_EQ(read_number(), 3);
}

TEST(EndOfInput, EndsTheProgramWithStatusZeroAtEveryReader) {
    struct {
        const char* name;
        void (*read)();
    } readers[] = {
        {"line", [] { char f[4]; read_line(f); }},
        {"word", [] { char f[4]; read_word(f); }},
        {"number", [] { (void)read_number(); }},
        {"char", [] { (void)read_char(); }},
        {"key", [] { (void)read_key(); }},
    };
    for (const auto& r : readers) {
        SCOPED_TRACE(r.name);
        EXPECT_EXIT(
            {
                feed("   \n");
                discard_pending_input();
                for (int i = 0; i < 10; ++i) r.read();
                std::exit(3);
            },
            testing::ExitedWithCode(0), "");
    }
}

TEST(EndOfInput, ALastLineWithoutNewlineStillCounts) {
    feed("last");
    char field[10];
    read_line(field);
    EXPECT_EQ(text(field), "last");
}

TEST(EndOfInput, ToolsCanMakeItAnError) {
    EXPECT_EXIT(
        {
            feed("");
            set_end_of_input(2, "no answer given");
            char f[4];
            read_line(f);
        },
        testing::ExitedWithCode(2), "no answer given");
}

}  // namespace
