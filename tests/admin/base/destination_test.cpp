// Dated names and their rotation on their own, at a second of the test's
// choosing: what backup --into and restore's kept copies are named, and
// which the rotation removes.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/destination.hpp"
#include "scratch_dir.hpp"

namespace {

void say_nothing(std::string_view) {}

// Copies made within one second, each rotation keeping one: a name a
// rotation freed is never taken again, and the copy just made is the one
// that stays.
TEST(DatedNames, WithinOneSecondASuffixIsNeverTakenAgain) {
    scratch_dir dir;
    constexpr std::time_t second = 1767225600;  // 2026-01-01T00:00:00Z
    const std::string stamp = "filename-20260101T000000Z";
    const std::string expected[] = {stamp, stamp + "-2", stamp + "-3", stamp + "-4"};
    for (const std::string& name : expected) {
        const std::string made = free_dated_name(dir.path(), "filename-", second);
        EXPECT_EQ(made, dir.file(name));
        write_file(made, name);
        remove_oldest_dated(dir.path(), "filename-", 1, name, "backup", say_nothing);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{name});
    }
}

// The order of copies is the order they were made: the second, then the
// suffix as a number ("-10" after "-9"), never the text of the names.
TEST(DatedNames, TheRotationKeepsTheNewestByTheOrderMade) {
    scratch_dir dir;
    const std::string stamp = "filename-20260101T000000Z";
    for (const std::string& name : {stamp + "-9", stamp + "-10", std::string("filename-20251231T235959Z-11"), stamp})
        write_file(dir.file(name), "a copy");
    write_file(dir.file("notes"), "not a copy");
    remove_oldest_dated(dir.path(), "filename-", 2, "", "backup", say_nothing);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{stamp + "-9", stamp + "-10", "notes"}));
}

}  // namespace
