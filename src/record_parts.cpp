/*
 * Splits a register into byte ranges of whole scanner runs and lets the parts hand over results in
 * order. The ranges follow from the plan's two counts alone. The turn is an atomic counter read
 * without locking; the mutex and condition variable serve to sleep and wake.
 */
#include "record_parts.hpp"

#include <algorithm>

#include "record.hpp"
#include "side_by_side.hpp"
#include "storage.hpp"

namespace {

// The most threads a pass is shared out to, and the fewest runs of the
// scanner a part is given.
constexpr std::size_t most_parts = 8;
constexpr std::size_t least_runs_per_part = 16;

}  // namespace

pass_plan pass_plan::for_records(std::size_t records, std::size_t processors) {
    constexpr std::size_t run = record_scanner::run_records;
    const std::size_t runs = std::max<std::size_t>((records + run - 1) / run, 1);
    const std::size_t parts = std::clamp<std::size_t>(
        std::min({most_parts, processors, runs / least_runs_per_part}), 1, most_parts);
    // Rounded up to whole runs: 100000 records are 49 runs, so with 4 processors 49 / 16 gives 3
    // parts of 17 runs, 34816 records each.
    const std::size_t part_records = (runs + parts - 1) / parts * run;
    // An empty register still gets one part.
    return {std::max<std::size_t>((records + part_records - 1) / part_records, 1), part_records};
}

pass_plan pass_plan::for_records(std::size_t records) {
    return for_records(records, usable_processors());
}

off_t pass_plan::part_start(std::size_t part) const {
    return static_cast<off_t>(part * part_records * record_size);
}

off_t pass_plan::part_end(std::size_t part, off_t whole_bytes) const {
    return std::min(part_start(part + 1), whole_bytes);
}

void part_turns::wait_for(std::size_t part) {
    if (has_turn(part)) return;
    std::unique_lock lock(mutex_);
    turned_.wait(lock, [&] { return has_turn(part); });
}

void part_turns::pass_on(std::size_t part) {
    {
        std::lock_guard lock(mutex_);
        // Stored under the mutex, so a waiter between its check and its sleep cannot miss the
        // wake-up.
        turn_.store(part + 1, std::memory_order_release);
    }
    turned_.notify_all();
}
