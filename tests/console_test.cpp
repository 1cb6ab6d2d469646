// The input readers, fed from a file on standard input as a script would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "console.hpp"

namespace {

// Puts `input` on standard input (through a file, so size is no concern)
// and drops whatever an earlier test left pending.
void feed(const std::string& input) {
    char path[] = "/tmp/console-input-XXXXXX";
    // mkstemp overwrites the six X's in place, so `path` has to be a writable array and afterwards
    // holds the real name that unlink needs.
    int fd = mkstemp(path);
    // A failing ASSERT returns from feed alone; the test that called it carries on.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // The write left the offset at the end, and dup2 shares that offset with standard input, so
    // without this rewind the readers would see end of input at once.
    lseek(fd, 0, SEEK_SET);
    // Only the name goes here. The data lives on until the last descriptor for it closes, which
    // happens when a later feed puts another file on standard input.
    unlink(path);
    dup2(fd, STDIN_FILENO);
    close(fd);
    discard_pending_input();
}

// N is deduced from the array, and strnlen stops there, so a field filled to its last byte without
// a terminator is not read past its end.
template <std::size_t N>
std::string text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

TEST(ReadLine, TakesTheWholeLineAndItsNewline) {
    feed("two words\nnext\n");
    char field[30];
    EXPECT_TRUE(read_line(field));
    EXPECT_EQ(text(field), "two words");
    EXPECT_TRUE(read_line(field));
    EXPECT_EQ(text(field), "next");
}

TEST(ReadLine, CutsALongLineAndDropsItsRest) {
    feed("abcdefgh\nnext\n");
    // Room for four characters and the terminator: "abcd" stays, "efgh" is dropped along with its
    // newline.
    char field[5];
    EXPECT_FALSE(read_line(field));
    EXPECT_EQ(text(field), "abcd");
    EXPECT_TRUE(read_line(field));
    EXPECT_EQ(text(field), "next");
}

TEST(ReadLine, ClearsTheWholeFieldFirst) {
    feed("ab\n");
    char field[8];
    // Filling with X makes any byte that read_line leaves alone show up in the comparison of all
    // eight bytes.
    std::memset(field, 'X', sizeof field);
    read_line(field);
    EXPECT_EQ(std::string(field, sizeof field), std::string("ab\0\0\0\0\0\0", 8));
}

TEST(ReadLine, EmptyLineIsEmptyText) {
    feed("\nafter\n");
    char field[8];
    EXPECT_TRUE(read_line(field));
    EXPECT_EQ(text(field), "");
}

TEST(ReadLine, VeryLongLineKeepsMemorySmallAndTheNextLineIntact) {
    feed(std::string(100000, 'a') + "\nB\n");
    char field[30];
    EXPECT_FALSE(read_line(field));
    EXPECT_EQ(text(field), std::string(29, 'a'));
    EXPECT_TRUE(read_line(field));
    EXPECT_EQ(text(field), "B");
}

TEST(ReadWord, SkipsBlanksAndNewlinesAndLeavesTheRestPending) {
    feed("\n\n   A1 B2\n");
    char field[10];
    EXPECT_TRUE(read_word(field));
    EXPECT_EQ(text(field), "A1");
    EXPECT_TRUE(read_word(field));
    EXPECT_EQ(text(field), "B2");
    // The word reader stops in front of the newline, so it is still there to be read.
    EXPECT_EQ(read_char(), '\n');
}

TEST(ReadWord, LongWordIsCutAndItsLineDropped) {
    feed("ABCDEF more\nNXT\n");
    // Three characters fit. Cutting the word also drops " more", whereas a word that fits leaves
    // the rest of its line pending.
    char field[4];
    EXPECT_FALSE(read_word(field));
    EXPECT_EQ(text(field), "ABC");
    EXPECT_TRUE(read_word(field));
    EXPECT_EQ(text(field), "NXT");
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
        // The number must be read first, since the next check looks at what it left: a lone "-"
        // stays pending, while the digits of an out-of-range number are consumed.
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
    // Enter arrives as 13, although the file holds a newline (10) there.
    for (int key = read_key(); key != 13; key = read_key()) keys += static_cast<char>(key);
    EXPECT_EQ(keys, "open");
    EXPECT_EQ(read_key(), 'k');
    // The rest of the user name's line is still pending, then the menu line.
    EXPECT_EQ(read_char(), '\n');
    EXPECT_EQ(read_number(), 1);
}

TEST(ReadKey, LeavesTheCurrentLinePending) {
    // The x is still pending when read_key takes k from beyond the newline, so keys bypass the
    // line being read.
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
        // The lambdas capture nothing, so they convert to plain function pointers.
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
        // The statement runs in a child process, leaving this one's standard input alone. Ten
        // reads outnumber the four bytes fed, so each reader must meet the end of input; status 3
        // would show that none ended the program.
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
    // End of input ends the program only when there is nothing left to return; here four
    // characters came first.
    read_line(field);
    EXPECT_EQ(text(field), "last");
}

TEST(EndOfInput, ToolsCanMakeItAnError) {
    // The changed end-of-input setting stays in the child process, so later tests keep the
    // default. The last argument is matched against the child's standard error.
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
