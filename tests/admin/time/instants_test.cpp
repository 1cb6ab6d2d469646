// TIME as the history's commands read it: a table of texts written out by
// hand, each with the span it names (worked out here with the C library's
// timegm, apart from the code under test), the local forms in a time zone
// of the test's own, and the texts that are refused.
#include "time/instants.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

constexpr micro_time second = 1'000'000;

// The instant of a UTC date and time, in microseconds.
micro_time utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return static_cast<micro_time>(timegm(&t)) * second;
}

// US Eastern time, written out as a rule so that no zone database is
// needed: UTC-5, UTC-4 from the second Sunday of March to the first of
// November (2026-03-08 and 2026-11-01).
class Times : public testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
        tzset();
    }
    void TearDown() override {
        if (saved_.empty()) {
            unsetenv("TZ");
        } else {
            setenv("TZ", saved_.c_str(), 1);
        }
        tzset();
    }
    std::string saved_;
};

TEST_F(Times, EachFormNamesTheSpanOfItsLastPart) {
    const micro_time hour = 3600 * second;
    struct {
        const char* text;
        micro_time from, length;
    } cases[] = {
        {"2026-12-21T14:30:05Z", utc(2026, 12, 21, 14, 30, 5), second},
        {"2026-12-21t14:30:05z", utc(2026, 12, 21, 14, 30, 5), second},
        {"2026-12-21 14:30:05Z", utc(2026, 12, 21, 14, 30, 5), second},
        {"2026-12-21T14:30Z", utc(2026, 12, 21, 14, 30), 60 * second},
        {"2026-12-21T14:30:05.25Z", utc(2026, 12, 21, 14, 30, 5) + 250000, second / 100},
        {"2026-12-21T14:30:05,5Z", utc(2026, 12, 21, 14, 30, 5) + 500000, second / 10},
        {"2026-12-21T14:30:05.1234567Z", utc(2026, 12, 21, 14, 30, 5) + 123456, 1},
        {"2026-12-21T14:30:05+01:00", utc(2026, 12, 21, 13, 30, 5), second},
        {"2026-12-21T14:30:05+0130", utc(2026, 12, 21, 13, 0, 5), second},
        {"2026-12-21T14:30:05+01", utc(2026, 12, 21, 13, 30, 5), second},
        {"2026-12-21T00:30-05:00", utc(2026, 12, 21, 5, 30), 60 * second},
        {"2024-02-29T23:59:59Z", utc(2024, 2, 29, 23, 59, 59), second},
        // Local time: EST in winter, EDT in summer.
        {"2026-12-21T14:30", utc(2026, 12, 21, 19, 30), 60 * second},
        {"2026-07-01T14:30:05", utc(2026, 7, 1, 18, 30, 5), second},
        {"2026-12-21", utc(2026, 12, 21, 5), 24 * hour},
        // The day the clocks go forward has 23 hours, the day they go back 25.
        {"2026-03-08", utc(2026, 3, 8, 5), 23 * hour},
        {"2026-11-01", utc(2026, 11, 1, 4), 25 * hour},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto span = read_time(c.text);
        ASSERT_TRUE(span) << span.why().sentence;
        EXPECT_EQ(span->from, c.from);
        EXPECT_EQ(span->to - span->from, c.length);
    }
}

TEST_F(Times, AnythingElseIsRefusedSayingWhatIsWrong) {
    for (const char* text : {"", "yesterday", "2026-12", "2026-12-21x", "2026-13-01", "2026-02-29", "26-12-21",
                             "2026-12-21T14", "2026-12-21T24:00", "2026-12-21T14:60", "2026-12-21T14:30:61",
                             "2026-12-21T14:30:05.", "2026-12-21T14:30:05+1", "2026-12-21T14:30:05+01:0",
                             "2026-12-21T14:30:05+24:00", "2026-12-21Z", "2026-12-21T14:30:05Z extra"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(read_time(text));
    }
    EXPECT_EQ(read_time("2026-02-30").why().sentence,
              "the time \"2026-02-30\" is not one ISO 8601 gives (the calendar has no such day; for example "
              "2026-12-21, 2026-12-21T14:30 or 2026-12-21T14:30:05Z)");
}

TEST_F(Times, InstantsAreWrittenInUtc) {
    const micro_time t = utc(2026, 12, 21, 14, 30, 5) + 250000;
    EXPECT_EQ(utc_text(t), "2026-12-21T14:30:05Z");
    EXPECT_EQ(utc_text_to_the_microsecond(t), "2026-12-21T14:30:05.250000Z");
    // What it writes reads back as the same instant.
    auto back = read_time(utc_text_to_the_microsecond(t));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->from, t);
}

}  // namespace
