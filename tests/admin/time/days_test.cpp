// Dates read from free text: a table written out by hand of texts and what
// each reads as, or why it is not read.
#include <gtest/gtest.h>

#include <string>

#include "time/days.hpp"

namespace {

using enum date_problem;
constexpr date_order any = date_order::unknown;  // no --date-order
constexpr date_order dmy = date_order::day_month_year;
constexpr date_order mdy = date_order::month_day_year;

// Days from 1970-01-01, worked out here apart from the code under test
// (the civil-from-days algorithm, with March as the year's first month).
constexpr int days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);
static_assert(days_from_civil(2024, 2, 29) == 19782);
static_assert(days_from_civil(2025, 1, 31) == 20119);

struct date_case {
    std::string text;
    date_order order;
    int year, month, day;  // what it reads as; 0 when it is not read
    date_problem problem;
};

date_case reads(std::string text, date_order order, int y, int m, int d) {
    return {std::move(text), order, y, m, d, date_problem::none};
}
date_case fails(std::string text, date_order order, date_problem why) {
    return {std::move(text), order, 0, 0, 0, why};
}

const date_case cases[] = {
    // ISO 8601, whatever the order says.
    reads("2025-01-31", any, 2025, 1, 31),
    reads("2025-01-31", dmy, 2025, 1, 31),
    reads("2025-01-31", mdy, 2025, 1, 31),
    reads("2025-1-5", any, 2025, 1, 5),
    reads("  2025-01-31\t", any, 2025, 1, 31),
    fails("2025/01/31", dmy, not_a_date),
    fails("2025-01-31T10:00", any, not_a_date),
    fails("2025-13-01", any, impossible),
    fails("2025-00-10", any, impossible),
    fails("2025-04-31", any, impossible),
    fails("2025-001-31", any, not_a_date),
    fails("2O25-01-31", any, not_a_date),      // a letter O
    fails("2025-01/31", any, not_a_date),
    fails("2025-0\xb9-31", any, not_a_date),   // '9' with its high bit set
    fails("2025-01-3\xb1", any, not_a_date),
    // The month's name, after the day or before it, in any case.
    reads("31 January 2025", any, 2025, 1, 31),
    reads("31 Jan 2025", any, 2025, 1, 31),
    reads("31 jAN 2025", dmy, 2025, 1, 31),
    reads("1 DECEMBER 1999", any, 1999, 12, 1),
    reads("January 31, 2025", any, 2025, 1, 31),
    reads("January 31 2025", mdy, 2025, 1, 31),
    reads("sep 9, 2031", any, 2031, 9, 9),
    reads("09 May 2026", any, 2026, 5, 9),
    reads(" 31   Oct   2025 ", any, 2025, 10, 31),
    fails("31 Janu 2025", any, not_a_date),
    fails("31 Sept 2025", any, not_a_date),
    fails("31st January 2025", any, not_a_date),
    fails("31-Jan-2025", any, not_a_date),
    fails("January 2025", any, not_a_date),
    fails("31 February 2025", any, impossible),
    fails("31 Jan 25", any, two_digit_year),
    fails("Jan 31, 25", any, two_digit_year),
    fails("31 Jan 20255", any, not_a_date),
    // Numbers only: read only when the order is given.
    reads("31/01/2025", dmy, 2025, 1, 31),
    reads("01/31/2025", mdy, 2025, 1, 31),
    reads("03.04.2025", dmy, 2025, 4, 3),
    reads("03.04.2025", mdy, 2025, 3, 4),
    reads("3-4-2025", dmy, 2025, 4, 3),
    fails("31/01/2025", any, order_unknown),
    fails("03/04/2025", any, order_unknown),
    fails("31/01/2025", mdy, impossible),
    fails("31/02/2025", dmy, impossible),
    fails("31/01-2025", dmy, not_a_date),
    fails("31/01/25", dmy, two_digit_year),
    fails("31/01/25", any, two_digit_year),
    fails("031/01/2025", dmy, not_a_date),
    // Leap days.
    reads("29 February 2024", any, 2024, 2, 29),
    reads("2000-02-29", any, 2000, 2, 29),
    reads("29/02/2024", dmy, 2024, 2, 29),
    fails("29 February 2025", any, impossible),
    fails("1900-02-29", any, impossible),
    fails("02/29/2025", mdy, impossible),
    // Blank, and what lies past the NUL.
    fails("", any, blank),
    fails("   \t ", dmy, blank),
    reads(std::string("2025-01-31\0garbage", 18), any, 2025, 1, 31),
    reads(std::string("31 Jan 2025\0\xff\xfe", 14), any, 2025, 1, 31),
    fails(std::string("\0" "2025-01-31", 11), any, blank),
    // Text that only looks like a date, and not-ASCII text.
    fails("soon", any, not_a_date),
    fails("life", dmy, not_a_date),
    fails("2025", any, not_a_date),
    fails("0000-01-01", any, impossible),
    fails("31 J\xc3\xa4n 2025", any, not_a_date),
    fails("31 janvier 2025", any, not_a_date),
    fails("\xef\xbc\x93\xef\xbc\x91/01/2025", dmy, not_a_date),  // full-width digits
    fails("31\xc2\xa0" "Jan 2025", any, not_a_date),             // a no-break space
    fails("\xe2\x80\x8b" "2025-01-31", any, not_a_date),          // a zero-width space first
};

TEST(Dates, EveryFormAndEveryReasonFromTheTable) {
    for (const date_case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\" order " + std::to_string(static_cast<int>(c.order)));
        const date_reading read = read_date(c.text, c.order);
        EXPECT_EQ(read.problem, c.problem);
        if (c.problem == date_problem::none) {
            EXPECT_EQ(read.day, days_from_civil(c.year, c.month, c.day));
        }
    }
}

TEST(Dates, IsoTextMonthsAndOrderNames) {
    EXPECT_EQ(iso_date(0), "1970-01-01");
    EXPECT_EQ(iso_date(19782), "2024-02-29");
    EXPECT_EQ(iso_month(20119), "2025-01");
    // The months after 2025-01-31: 2025-02-01 and, a year on, 2026-01-01.
    EXPECT_EQ(month_start(20119, 1), days_from_civil(2025, 2, 1));
    EXPECT_EQ(month_start(20119, 12), days_from_civil(2026, 1, 1));
    EXPECT_EQ(month_start(20119, 0), days_from_civil(2025, 1, 1));
    EXPECT_EQ(date_order_named("dmy"), date_order::day_month_year);
    EXPECT_EQ(date_order_named("mdy"), date_order::month_day_year);
    EXPECT_EQ(date_order_named("ymd"), std::nullopt);
    EXPECT_EQ(problem_text(date_problem::two_digit_year), "a two-digit year");
}

}  // namespace
