/*
 * Reads an ISO 8601 time into the span of microseconds it names, and writes instants as text in
 * UTC or local time. time_reader walks the text once through a time_text cursor and fills a
 * written_time, checking the calendar and the clock's ranges on the way. read_time then turns
 * those parts into a span: by plain arithmetic when an offset was written, through mktime in
 * local_span when none was. In the other direction, the text functions share seconds_text, which
 * splits off the microseconds before the calendar conversion.
 */
#include "time/instants.hpp"

#include <cstdio>
#include <ctime>
#include <optional>

#include "text.hpp"
#include "time/days.hpp"

namespace {

constexpr micro_time second = 1'000'000;

// A left-to-right reader of the text, one part at a time.
class time_text {
public:
    explicit time_text(std::string_view text) : text_(text) {}

    bool at_end() const { return at_ == text_.size(); }
    bool next_is(char c) const { return !at_end() && text_[at_] == c; }
    bool take(char c) {
        if (!next_is(c)) return false;
        ++at_;
        return true;
    }
    bool take_any_of(std::string_view chars, char& taken) {
        if (at_end() || chars.find(text_[at_]) == std::string_view::npos) return false;
        taken = text_[at_++];
        return true;
    }
    // Exactly `count` digits as a number.
    std::optional<int> digits(std::size_t count) {
        // at_ never passes the end, so the subtraction cannot wrap. On failure the cursor stays
        // where it was, as it moves only once all the digits are read.
        if (text_.size() - at_ < count) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[at_ + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        at_ += count;
        return value;
    }
    // One or more digits: a fraction of a second, as microseconds, and how
    // long a span its last digit names.
    bool fraction(micro_time& micros, micro_time& span) {
        const std::size_t start = at_;
        micros = 0;
        span = second;
        while (!at_end() && text_[at_] >= '0' && text_[at_] <= '9') {
            // For ".25" the span goes to 100000 and micros to 200000, then to 10000 and 250000.
            // Digits after the sixth are consumed but change nothing, since the span is already
            // one microsecond.
            if (span > 1) {
                span /= 10;
                micros += (text_[at_] - '0') * span;
            }
            ++at_;
        }
        return at_ > start;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

struct written_time {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, sec = 0;
    micro_time micros = 0;
    micro_time span = 86400 * second;  // a day unless more is written
    bool has_time = false;
    std::optional<int> offset_minutes;  // none: local time
};

// A TIME's parts read from its text, left to right.
class time_reader {
public:
    explicit time_reader(std::string_view text) : in_(text) {}

    result<written_time> read() {
        const auto year = in_.digits(4);
        const bool dashes = year && in_.take('-');
        // Each part is tried only if the one before it was read, so the single test of day below
        // covers year, month and both dashes.
        const auto month = dashes ? in_.digits(2) : std::nullopt;
        const auto day = month && in_.take('-') ? in_.digits(2) : std::nullopt;
        if (!day) return failure("a date is YYYY-MM-DD");
        t_.year = *year;
        t_.month = *month;
        t_.day = *day;
        // Needed before any conversion: mktime would quietly turn 31 February into a day in March,
        // and read_time uses day_of's result without testing it.
        if (!day_of(t_.year, t_.month, t_.day)) return failure("the calendar has no such day");
        char separator;
        if (in_.take_any_of("Tt ", separator)) {
            if (auto wrong = read_clock()) return *wrong;
        }
        // Also refuses a zone straight after a date, as in 2026-12-21Z, because zones are read
        // only after a time of day.
        if (!in_.at_end()) return failure("it goes on after the date and time");
        return t_;
    }

private:
    std::optional<failure> read_clock() {
        const auto hour = in_.digits(2);
        if (!hour || !in_.take(':')) return failure("the time of day is HH:MM, HH:MM:SS or HH:MM:SS.FFF");
        const auto minute = in_.digits(2);
        if (!minute) return failure("the time of day is HH:MM, HH:MM:SS or HH:MM:SS.FFF");
        t_.hour = *hour;
        t_.minute = *minute;
        t_.span = 60 * second;
        if (in_.take(':')) {
            const auto seconds = in_.digits(2);
            if (!seconds) return failure("the seconds are two digits");
            t_.sec = *seconds;
            t_.span = second;
            char mark;
            if (in_.take_any_of(".,", mark) && !in_.fraction(t_.micros, t_.span)) {
                return failure("a fraction of a second needs digits");
            }
        }
        // Refuses 24:00 and a leap second's :60, which mktime would otherwise carry into the next
        // day or minute.
        if (t_.hour > 23 || t_.minute > 59 || t_.sec > 59) return failure("the time of day is out of range");
        t_.has_time = true;
        return read_zone();
    }

    std::optional<failure> read_zone() {
        if (in_.take('Z') || in_.take('z')) {
            // Zero is not the same as unset: an unset offset sends the time through the local time
            // zone.
            t_.offset_minutes = 0;
            return std::nullopt;
        }
        char sign;
        if (!in_.take_any_of("+-", sign)) return std::nullopt;
        const auto hours = in_.digits(2);
        if (!hours) return failure("an offset is +HH, +HH:MM or +HHMM");
        int minutes = 0;
        // The colon is optional: +0130 and +01:30 both give 90 minutes, +01 at the end of the text
        // leaves the minutes 0, and "+01:" fails for want of digits.
        if (in_.take(':') || !in_.at_end()) {
            const auto written = in_.digits(2);
            if (!written) return failure("an offset is +HH, +HH:MM or +HHMM");
            minutes = *written;
        }
        if (*hours > 23 || minutes > 59) return failure("the offset is out of range");
        // The sign covers the minutes too: -05:30 is -330, not -270.
        t_.offset_minutes = (sign == '-' ? -1 : 1) * (*hours * 60 + minutes);
        return std::nullopt;
    }

    time_text in_;
    written_time t_;
};

// The start of the span in the local time zone; the span's end for a day
// is the next day's start (which daylight saving time may move).
time_span local_span(const written_time& t) {
    std::tm local{};
    local.tm_year = t.year - 1900;
    local.tm_mon = t.month - 1;
    local.tm_mday = t.day;
    local.tm_hour = t.hour;
    local.tm_min = t.minute;
    local.tm_sec = t.sec;
    // A negative value has mktime work out whether daylight saving time is in force at that local
    // time.
    local.tm_isdst = -1;
    // Copied before mktime runs, since mktime rewrites its argument, tm_isdst included, and the
    // next day may lie on the other side of a clock change.
    std::tm next_day = local;
    const micro_time from = static_cast<micro_time>(std::mktime(&local)) * second + t.micros;
    if (t.has_time) return {from, from + t.span};
    // A day past the month's end is fine here: mktime turns 32 December into 1 January.
    ++next_day.tm_mday;
    return {from, static_cast<micro_time>(std::mktime(&next_day)) * second};
}

}  // namespace

result<time_span> read_time(std::string_view text) {
    auto parts = time_reader(text).read();
    if (!parts) {
        return failure("the time \"" + echoed(text) + "\" is not one ISO 8601 gives (" + parts.why().sentence +
                       "; for example 2026-12-21, 2026-12-21T14:30 or 2026-12-21T14:30:05Z)");
    }
    const written_time& t = *parts;
    if (!t.offset_minutes) return local_span(t);
    // The offset is subtracted to reach UTC: 1970-01-02T01:00+01:00 is 86400 + 3600 - 3600 = 86400
    // seconds. Widening the day first keeps the product out of int.
    const micro_time seconds = static_cast<micro_time>(*day_of(t.year, t.month, t.day)) * 86400 + t.hour * 3600 +
                               t.minute * 60 + t.sec - *t.offset_minutes * 60;
    const micro_time from = seconds * second + t.micros;
    return time_span{from, from + t.span};
}

namespace {

enum class zone { utc, local };

// The instant's whole seconds as strftime's `format` writes them, in UTC or
// in the local time zone; the microseconds left over in `micros`.
std::string seconds_text(micro_time t, zone in, const char* format, micro_time& micros) {
    // Kept from 0 to 999999 before 1970 too: t = -1 gives 999999 and second -1, which is 23:59:59
    // on 1969-12-31, where a plain remainder would be negative.
    micros = ((t % second) + second) % second;
    const std::time_t seconds = static_cast<std::time_t>((t - micros) / second);
    std::tm parts{};
    if (in == zone::utc) {
        gmtime_r(&seconds, &parts);
    } else {
        localtime_r(&seconds, &parts);
    }
    char text[64];
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

constexpr const char* iso_seconds = "%Y-%m-%dT%H:%M:%S";

}  // namespace

std::string utc_text(micro_time t) {
    micro_time micros;
    return seconds_text(t, zone::utc, iso_seconds, micros) + "Z";
}

std::string utc_text_to_the_microsecond(micro_time t) {
    micro_time micros;
    std::string text = seconds_text(t, zone::utc, iso_seconds, micros);
    char fraction[16];
    // Padded to six digits, so 5 microseconds are written .000005 and not .5.
    std::snprintf(fraction, sizeof fraction, ".%06lldZ", static_cast<long long>(micros));
    return text + fraction;
}

std::string local_text(micro_time t) {
    micro_time micros;
    return seconds_text(t, zone::local, "%Y-%m-%d %H:%M:%S %z", micros);
}

micro_time time_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Nanoseconds below a whole microsecond are dropped, not rounded.
    return static_cast<micro_time>(now.tv_sec) * second + now.tv_nsec / 1000;
}
