/*
 * Turns a date typed as free text into a day number or the reason it was not read, and day numbers
 * back into ISO text. read_any_form cuts the text at its NUL, trims it and splits it into words;
 * five words with a separator second go to read_numeric, everything else to read_named. Both check
 * the form first and the calendar last, in reading_of, so a text of the wrong form is never
 * reported as an impossible day. The words are views into the caller's text, which must stay alive
 * while they are read.
 */
#include "time/days.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "text.hpp"

namespace {

using namespace std::chrono;

using date_detail::is_digit;
constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }
constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }


constexpr std::array<std::string_view, 12> month_names = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};

// 1 to 12 for a month's English name or its first three letters, in any
// case; 0 for anything else.
int month_named(std::string_view word) {
    if (word.size() < 3) return 0;
    for (std::size_t m = 0; m < month_names.size(); ++m) {
        const std::string_view name = month_names[m];
        // Three letters match as an abbreviation, any other length only as the whole name, so
        // "sept" gives 0. No two months share their first three letters, so the first match is the
        // only one.
        if (word.size() != 3 && word.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < word.size() && same; ++i) same = lower(word[i]) == name[i];
        if (same) return static_cast<int>(m + 1);
    }
    return 0;
}

// A run of digits as a number (at most four digits are ever wanted).
int number_of(std::string_view digits) {
    // There is no check for overflow or for other characters: callers first make sure that the
    // word is digits and at most four long.
    int n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    return n;
}

// The text cut into words: runs of digits, runs of letters, and single
// other characters; blanks only separate.
struct word {
    // Never empty in a word that split stored, which is what lets the tests below call front().
    // Array places past the count hold empty words and must not be asked.
    std::string_view text;
    bool digits() const { return is_digit(text.front()); }
    bool letters() const { return is_letter(text.front()); }
    bool is(char c) const { return text.size() == 1 && text.front() == c; }
};

constexpr std::size_t most_words = 8;  // more is no date of any form

std::size_t split(std::string_view text, std::array<word, most_words>& words) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (is_blank(text[i])) {
            ++i;
            continue;
        }
        // A change of kind ends a word even without a blank: "31jan2025" gives 31, jan and 2025,
        // and is read like "31 jan 2025".
        std::size_t end = i + 1;
        if (is_digit(text[i])) {
            while (end < text.size() && is_digit(text[end])) ++end;
        } else if (is_letter(text[i])) {
            while (end < text.size() && is_letter(text[end])) ++end;
        }
        // A ninth word is not stored; the count of 9 it returns fits no form, so the callers'
        // exact tests of the count refuse the text.
        if (count == most_words) return count + 1;
        words[count++] = {text.substr(i, end - i)};
        i = end;
    }
    return count;
}

date_reading reading_of(int year, int month, int day) {
    if (auto found = day_of(year, month, day)) return {*found, date_problem::none};
    return {0, date_problem::impossible};
}

// The year's word: four digits, or the problem with it.
date_problem year_problem(const word& year) {
    if (!year.digits()) return date_problem::not_a_date;
    if (year.text.size() == 2) return date_problem::two_digit_year;
    return year.text.size() == 4 ? date_problem::none : date_problem::not_a_date;
}

bool is_day_or_month(const word& w) { return w.digits() && w.text.size() <= 2; }

// 2025-01-31, 31/01/2025, 01.31.2025: five words, the same separator twice.
date_reading read_numeric(const std::array<word, most_words>& w, date_order order) {
    const char separator = w[1].text.front();
    if (!w[0].digits() || !w[2].digits() || !w[4].digits() || !w[3].is(separator)) {
        return {0, date_problem::not_a_date};
    }
    if (w[0].text.size() == 4) {  // the year first: ISO 8601, with '-' only
        // The date order plays no part here, as the month is always second: 2025-1-5 is 5 January
        // under any order, and 2025/01/05 is refused.
        if (separator != '-' || !is_day_or_month(w[2]) || !is_day_or_month(w[4])) {
            return {0, date_problem::not_a_date};
        }
        return reading_of(number_of(w[0].text), number_of(w[2].text), number_of(w[4].text));
    }
    if (!is_day_or_month(w[0]) || !is_day_or_month(w[2])) return {0, date_problem::not_a_date};
    if (auto problem = year_problem(w[4]); problem != date_problem::none) return {0, problem};
    // Asked after the year, so 03/04/25 without an order is reported for its two-digit year. Even
    // 31/01/2025 needs the order, though 31 can only be a day.
    if (order == date_order::unknown) return {0, date_problem::order_unknown};
    const int first = number_of(w[0].text), second = number_of(w[2].text);
    const bool day_first = order == date_order::day_month_year;
    // 01.31.2025 with the month first gives month 1 and day 31; with the day first it gives month
    // 31, which reading_of reports as impossible.
    return reading_of(number_of(w[4].text), day_first ? second : first, day_first ? first : second);
}

// 31 January 2025, January 31, 2025: the day, the month's name and the
// year, a comma allowed after the second word.
date_reading read_named(std::array<word, most_words> w, std::size_t count) {
    // "January 31, 2025" is four words; moving the year over the comma leaves the three-word form.
    // The array is a copy, so the caller's words stay as they were.
    if (count == 4 && w[2].is(',')) {
        w[2] = w[3];
    } else if (count != 3) {
        return {0, date_problem::not_a_date};
    }
    const bool month_first = w[0].letters();
    const word& name = month_first ? w[0] : w[1];
    const word& day = month_first ? w[1] : w[0];
    // Two numbers in front, as in "31 12 2025", leave no word of letters, so the month stays 0 and
    // the text is not a date.
    const int month = name.letters() ? month_named(name.text) : 0;
    if (month == 0 || !is_day_or_month(day)) return {0, date_problem::not_a_date};
    if (auto problem = year_problem(w[2]); problem != date_problem::none) return {0, problem};
    return reading_of(number_of(w[2].text), month, number_of(day.text));
}

}  // namespace

std::optional<date_order> date_order_named(std::string_view name) {
    if (name == "dmy") return date_order::day_month_year;
    if (name == "mdy") return date_order::month_day_year;
    return std::nullopt;
}

std::string_view problem_text(date_problem problem) {
    switch (problem) {
        case date_problem::none: return "understood";
        case date_problem::blank: return "blank";
        case date_problem::two_digit_year: return "a two-digit year";
        case date_problem::impossible: return "no such day";
        case date_problem::order_unknown: return "day and month order unknown (--date-order)";
        case date_problem::not_a_date: return "not a date";
    }
    return "not a date";
}

date_reading date_detail::read_any_form(std::string_view text, date_order order) {
    // Cut before the blanks are trimmed, so that blanks just before the NUL count as trailing
    // ones, and a field that begins with NUL is blank.
    if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
        text = text.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()));
    }
    text = without_blanks_around(text);
    if (text.empty()) return {0, date_problem::blank};
    std::array<word, most_words> words;
    const std::size_t count = split(text, words);
    // The count is tested first because words[1] may be unset in a shorter text. "31-Jan-2025"
    // also has five words and goes to read_numeric, which refuses it.
    if (count == 5 && std::string_view("-/.").find(words[1].text.front()) != std::string_view::npos &&
        words[1].text.size() == 1) {
        return read_numeric(words, order);
    }
    return read_named(words, count);
}

namespace {

year_month_day date_of(day_number day) { return year_month_day{sys_days{days{day}}}; }

}  // namespace

std::string iso_date(day_number day) {
    const year_month_day date = date_of(day);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

std::string iso_month(day_number day) { return iso_date(day).substr(0, 7); }

day_number month_start(day_number day, int months) {
    const year_month_day date = date_of(day);
    // Added to the year and month alone, so the day cannot fall outside a shorter month, and years
    // carry over: 2025-11-15 and 3 months give 2026-02-01. A negative count goes back.
    const year_month first = year_month{date.year(), date.month()} + std::chrono::months{months};
    return static_cast<day_number>(sys_days(first / std::chrono::day{1}).time_since_epoch().count());
}

day_number local_today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm counts years from 1900 and months from 0: 125, 0 and 31 are 2025-01-31.
    return *day_of(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}
