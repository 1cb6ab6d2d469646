// Days, and the dates read from the register's free text (the instants of
// the history, to the microsecond, are instants.hpp's): the punishment's
// start and end are stored as the operator typed them, so a date is read
// only when its form leaves no doubt, and every text that is not read says
// why.
//
// Understood, letters in any case, blanks around ignored:
//   - ISO 8601, the year first: 2025-01-31 (month and day of one or two
//     digits);
//   - the day, the month's English name or its three-letter abbreviation,
//     the year: 31 January 2025, 31 jan 2025;
//   - the month's name first: January 31, 2025 (the comma may be left out);
//   - the day and the month as numbers, then the year, separated by one of
//     / - . used twice (31/01/2025, 01.31.2025), only when the date order
//     says which of day and month comes first: it is never guessed.
// A year has four digits. The text ends at its field's NUL: bytes after it
// are no part of it.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

// Which of day and month a numeric date gives first (`--date-order`).
enum class date_order { unknown, day_month_year, month_day_year };

// The names `--date-order` takes: dmy, mdy.
std::optional<date_order> date_order_named(std::string_view name);

// Why a text was not read as a date.
enum class date_problem {
    none,
    blank,           // nothing but blanks
    two_digit_year,  // 31/01/25: the century is not known
    impossible,      // 31/02/2025, month 13, day 0
    order_unknown,   // 03/04/2025 without a date order
    not_a_date,      // anything else
};

// The problem in words, for reports and notes: "a two-digit year", ...
std::string_view problem_text(date_problem problem);

// A calendar day as a count of days from 1970-01-01, so that differences
// are days and order is date order.
using day_number = std::int32_t;

struct date_reading {
    day_number day = 0;  // meaningful only when understood
    date_problem problem = date_problem::none;
    bool understood() const { return problem == date_problem::none; }
};

date_reading read_date(std::string_view text, date_order order);

namespace date_detail {

inline constexpr day_number no_such_day = INT32_MIN;

// The day of a year, month and day, or no_such_day: without a branch on
// the month or the year, which vary from record to record of a scan and
// so would be guessed wrong half the time.
inline day_number day_or_none(int year, int month, int day) {
    static constexpr int month_length[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    static constexpr int days_before_month[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    if (year < 1 || month < 1 || month > 12 || day < 1) return no_such_day;
    const auto y = static_cast<unsigned>(year);  // unsigned: no sign to correct in the divisions
    const int leap = (y % 4 == 0) & ((y % 100 != 0) | (y % 400 == 0));
    if (day > month_length[month - 1] + (leap & (month == 2))) return no_such_day;
    const auto leap_days_before = [](unsigned y) { return static_cast<int>((y - 1) / 4 - (y - 1) / 100 + (y - 1) / 400); };
    return 365 * (year - 1970) + leap_days_before(y) - leap_days_before(1970) +
           days_before_month[month - 1] + (leap & (month > 2)) + day - 1;
}

}  // namespace date_detail

// The day of a valid year, month (1 to 12) and day; nothing for a day the
// calendar does not have.
inline std::optional<day_number> day_of(int year, int month, int day) {
    const day_number found = date_detail::day_or_none(year, month, day);
    if (found == date_detail::no_such_day) return std::nullopt;
    return found;
}

namespace date_detail {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr int two_digits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// Every form but the one nearly every register stores.
date_reading read_any_form(std::string_view text, date_order order);

}  // namespace date_detail

// Runs for every record of a scan, so the form nearly every register
// stores, exactly "DDDD-DD-DD" up to the NUL, is read here inline.
inline date_reading read_date(std::string_view text, date_order order) {
    using namespace date_detail;
    if (text.size() >= 10 && (text.size() == 10 || text[10] == '\0') && is_digit(text[8]) && is_digit(text[9])) {
        // "DDDD-DD-" tested as one word: the dashes in bytes 4 and 7, and
        // with '0' in their place every byte a digit (b + 0x46 and b - 0x30
        // both below 0x80, and b itself).
        std::uint64_t word;
        std::memcpy(&word, text.data(), sizeof word);
        constexpr std::uint64_t dash_places = 0xFF0000FF00000000ULL;
        constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
        const std::uint64_t digits = (word & ~dash_places) | 0x3000003000000000ULL;
        const std::uint64_t outside = digits | (digits + 0x4646464646464646ULL) | (digits - 0x3030303030303030ULL);
        if ((word & dash_places) == 0x2D00002D00000000ULL && (outside & high_bits) == 0) {
            const std::uint64_t values = digits - 0x3030303030303030ULL;
            const auto place = [&](int i) { return static_cast<int>((values >> (8 * i)) & 0xFF); };
            const int year = place(0) * 1000 + place(1) * 100 + place(2) * 10 + place(3);
            const day_number day = day_or_none(year, place(5) * 10 + place(6), two_digits(text.data() + 8));
            return {day, day == no_such_day ? date_problem::impossible : date_problem::none};
        }
    }
    return read_any_form(text, order);
}

// The day as ISO 8601, "2025-01-31", and its month alone, "2025-01".
std::string iso_date(day_number day);
std::string iso_month(day_number day);

// The first day of the month `months` after the month holding `day`.
day_number month_start(day_number day, int months);

// Today in the local time zone.
day_number local_today();
