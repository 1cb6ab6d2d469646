// Dates read from the register's free text: the punishment's start and end
// are stored as the operator typed them, so a date is read only when its
// form leaves no doubt, and every text that is not read says why.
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

#include <cstdint>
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

// The day of a valid year, month (1 to 12) and day; nothing for a day the
// calendar does not have.
std::optional<day_number> day_of(int year, int month, int day);

// The day as ISO 8601, "2025-01-31", and its month alone, "2025-01".
std::string iso_date(day_number day);
std::string iso_month(day_number day);

// The first day of the month `months` after the month holding `day`.
day_number month_start(day_number day, int months);

// Today in the local time zone.
day_number local_today();
