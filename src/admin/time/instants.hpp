// Instants, to the microsecond, and TIME, as the history's commands read it
// (log --since and --until, and --as-of) and write it (log): ISO 8601, the
// date first. (Days and the dates in the records' text are days.hpp's.)
//
//   2026-12-21                  a day
//   2026-12-21T14:30            a minute
//   2026-12-21T14:30:05         a second
//   2026-12-21T14:30:05.25      a part of a second (up to microseconds)
//
// each followed by a zone, Z or an offset (+01:00, +0100, +01, -05:00),
// or by none for the local time zone. A blank may stand for the T. A day
// takes no zone (ISO 8601 has none for a date alone): it is a local day.
//
// A TIME names a span as long as its last part written: the whole day,
// minute or second. --since starts at the span's start, and --until and
// --as-of take its end, so `--as-of 2026-12-21T14:30:05Z` holds every
// step recorded within that second, and `--until 2026-12-21` that whole
// day.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

// Microseconds since 1970-01-01T00:00:00Z.
using micro_time = std::int64_t;

// The instants from `from` up to, not including, `to`.
struct time_span {
    micro_time from;
    micro_time to;
};

// The span TIME names; the failure says what is wrong with the text.
result<time_span> read_time(std::string_view text);

// The instant in UTC, to the second (2026-12-21T14:30:05Z) or to the
// microsecond (2026-12-21T14:30:05.250000Z).
std::string utc_text(micro_time t);
std::string utc_text_to_the_microsecond(micro_time t);

// The instant in the local time zone with its offset, to the second, as a
// person reads it (2026-12-21 15:30:05 +0100).
std::string local_text(micro_time t);

// Now, by the system's clock.
micro_time time_now();
