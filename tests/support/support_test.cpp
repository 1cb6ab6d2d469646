// The support library's own checks, where a fault would pass unseen: the
// fault and crash tests hold the program to no record lost, so a count that
// missed a loss would let every one of them pass; and under CI a test
// missing what the package step installs must fail, not pass as skipped.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "needs.hpp"
#include "register_image.hpp"

namespace {

using register_image::record_image;

TEST(RecordsLost, CountsTheKeptRecordsThatAreMissing) {
    const std::string a = record_image("A", "a"), b = record_image("B", "b"),
                      c = record_image("C", "c"), n = record_image("N", "new");
    struct {
        const char* what;
        std::string before, after, now;
        int lost;
    } cases[] = {
        {"deletion made", a + b + c, a + c, a + c, 0},
        {"deletion not made", a + b + c, a + c, a + b + c, 0},
        {"a kept record gone", a + b + c, a + c, a + b, 1},
        {"everything gone", a + b + c, a + c, "", 2},
        {"order changed", a + b + c, a + b + c, c + b + a, 0},
        {"add made", a + b, a + b + n, a + b + n, 0},
        {"a record replaced by the new one", a + b, a + b + n, a + n, 1},
        {"one of two equal records gone", a + a + b, a + a + b, a + b, 1},
        {"a piece of a record is none", a + b, a + b, a + b.substr(0, 100), 1},
    };
    for (const auto& t : cases) {
        EXPECT_EQ(register_image::records_lost(t.before, t.after, t.now), t.lost) << t.what;
    }
}

void needs_what_is_missing() { NEEDS_INSTALLED(false, "the frobnicator is not installed"); }

TEST(NeedsInstalled, UnderCiWhatIsMissingFailsTheTest) {
    const char* before = std::getenv("CI");
    const std::string kept = before ? before : "";
    setenv("CI", "true", 1);
    EXPECT_FATAL_FAILURE(needs_what_is_missing(), "the frobnicator is not installed, though CI installs it");
    if (before) {
        setenv("CI", kept.c_str(), 1);
    } else {
        unsetenv("CI");
    }
}

}  // namespace
