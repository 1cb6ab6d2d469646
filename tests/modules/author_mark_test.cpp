// The mark of who is changing the register: believed only while its
// writer holds it, gone with its writer, and written whole or not at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "author_mark.hpp"
#include "failing_calls.hpp"
#include "scratch_dir.hpp"
#include "storage.hpp"

namespace {

namespace fs = std::filesystem;

// One author of each kind; their text forms are "operator bob" and "user root".
const change_author bob{change_author::kind::operator_name, "bob"};
const change_author root{change_author::kind::unix_user, "root"};

class AuthorMark : public testing::Test {
protected:
    // The mark's name is relative, so each test must be inside its scratch directory before
    // nothing_here() or a put means anything.
    void SetUp() override { dir.enter(); }
    static bool nothing_here() { return fs::is_empty("."); }
    scratch_dir dir;
};

TEST(AuthorText, EachKindReadsBackAndNothingElseNamesAnAuthor) {
    for (const change_author& a : {bob, root, change_author{change_author::kind::unix_user, "1001"}}) {
        const std::string text = author_text(a);
        SCOPED_TRACE(text);
        auto back = author_from_text(text);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->who, a.who);
        EXPECT_EQ(back->name, a.name);
    }
    EXPECT_EQ(author_text(bob), "operator bob");
    EXPECT_EQ(author_text(root), "user root");
    EXPECT_EQ(author_text(std::nullopt), "unknown");
    // These lack a known kind or a name: "operator " has the kind and the blank but nothing after
    // it.
    for (const char* none : {"unknown", "operator", "operator ", "boss bob", "", " bob"}) {
        EXPECT_FALSE(author_from_text(none)) << none;
    }
}

TEST_F(AuthorMark, NamesItsAuthorWhileItLivesAndGoesWithIt) {
    author_reading reading;
    {
        // With no umask to help, the 0600 checked below has to come from put() itself. The old
        // umask is back before the first assertion can end the test.
        const mode_t old_umask = umask(0);
        io_error error;
        auto mark = author_mark::put(bob, error);
        umask(old_umask);
        ASSERT_TRUE(mark) << error.message();
        EXPECT_EQ(read_file(author_file_name), "operator bob\n");
        EXPECT_EQ(file_mode(author_file_name), 0600);
        EXPECT_EQ(author_text(current_author()), "operator bob");
        // Kept past the block on purpose: the same reading is asked again once the mark is gone.
        reading = read_author_mark();
        EXPECT_TRUE(reading.still_held());
    }
    // The mark went out of scope at the brace above, and its file went with it.
    EXPECT_TRUE(nothing_here());
    EXPECT_FALSE(current_author());
    // A reader that kept the mark open sees its writer let go.
    EXPECT_EQ(author_text(reading.author()), "operator bob");
    EXPECT_FALSE(reading.still_held());
}

// What a killed writer leaves: the file without its lock.
TEST_F(AuthorMark, OneNobodyHoldsIsNeverBelievedAndAnotherTakesItsPlace) {
    // Well-formed text, so what makes the mark unbelievable here is the missing lock, not its
    // contents.
    write_file(author_file_name, "operator jail\n");
    EXPECT_FALSE(current_author());
    {
        io_error error;
        auto mark = author_mark::put(root, error);
        ASSERT_TRUE(mark) << error.message();
        EXPECT_EQ(author_text(current_author()), "user root");
    }
    EXPECT_TRUE(nothing_here());
}

TEST_F(AuthorMark, AMarkThatCannotBeMadeLeavesNoFile) {
    const failing_calls::failure cases[] = {
        {"open", failing_calls::open_refused},
        {"write", failing_calls::disk_full_at_write},
        {"lock", failing_calls::lock_refused},
        {"rename", failing_calls::rename_fails},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        c.make();
        io_error error;
        auto mark = author_mark::put(bob, error);
        // The real calls return before the checks, so a failing call does not reach the next row.
        sys = real_file_calls;
        EXPECT_FALSE(mark);
        // The error names the step that failed, in the same word as the row.
        EXPECT_EQ(error.call, c.call);
        EXPECT_TRUE(nothing_here());
    }
}

}  // namespace
