// A long list as the tool's messages give it: the first few in full, as
// they come, then one line counting the rest ("3 more problems not
// shown"). Import's problems and cuts, the problems of a backup restore
// checks, the records whose text an export or a sync cannot take, and a
// report's other spellings of a text are each such a list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/messages.hpp"
#include "base/result.hpp"

class first_few {
public:
    using shower = sayer;

    // Shows the first `shown` lines added, through `show`.
    first_few(std::size_t shown, shower show) : shown_(shown), show_(std::move(show)) {}

    // One more: shown while among the first few, counted in any case.
    void add(std::string_view line) {
        if (++count_ > shown_) return;
        ++shown_count_;
        show_(line);
    }
    // `n` more, counted only (the list's owner kept no more of them).
    void count_more(std::uint64_t n) { count_ += n; }

    std::uint64_t count() const { return count_; }
    // The rest as a count, "3 more problems" (`one` and `many` say "more
    // ..."), when some were not shown.
    std::optional<std::string> rest(std::string_view one, std::string_view many) const {
        if (count_ == shown_count_) return std::nullopt;
        return plural(count_ - shown_count_, one, many);
    }
    // That count shown as a line of its own, and then `after`.
    void finish(std::string_view one, std::string_view many, std::string_view after = "") const {
        if (auto more = rest(one, many)) show_(*more + std::string(after));
    }

private:
    std::size_t shown_;
    shower show_;
    std::uint64_t count_ = 0;
    std::uint64_t shown_count_ = 0;
};
