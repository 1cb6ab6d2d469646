// Progress of long work, for the person at the terminal: one line on
// standard error ("export: 412,000 of 1,000,000 records (41%), 205,000 a
// second"), drawn once the work has run for a while (2 seconds, or
// PRISONER_ADMIN_PROGRESS_AFTER seconds), redrawn in place at most ten
// times a second, and erased when the work ends. When standard error is
// not a terminal nothing is drawn and no thread is started: counting is
// then an add to a number no one reads.
//
// The work counts as it goes, from any thread: the command that holds the
// meter with add(), the machinery under it with progress_count(), which
// adds to the meter in hand, if any (a relaxed atomic add, nothing more).
// A thread of the meter's own reads the count and draws.
// A message on standard error, or text for a terminal on standard output,
// first takes the line away (progress_pause), and the line comes back
// below it at the next redraw.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class progress;

namespace progress_detail {
extern std::atomic<progress*> in_hand;
}

class progress {
public:
    // `what` names the work ("export"); `total` is how many `unit`s it
    // takes, 0 when that is not known beforehand (with no unit either, only
    // the time it has taken is shown). The meter in hand until it goes.
    explicit progress(std::string what, std::uint64_t total = 0, std::string unit = "records");
    ~progress();
    progress(const progress&) = delete;
    progress& operator=(const progress&) = delete;

    // `n` more done.
    void add(std::uint64_t n) { done_.fetch_add(n, std::memory_order_relaxed); }
    // A new stage of the work: its name and total, the count from 0.
    void stage(std::string what, std::uint64_t total, std::string unit = "records");
    // For work whose total is not known (rows of a file): how much of the
    // file is read, shown as a share beside the count.
    void read_of(std::uint64_t done_bytes, std::uint64_t total_bytes) {
        bytes_done_.store(done_bytes, std::memory_order_relaxed);
        bytes_total_.store(total_bytes, std::memory_order_relaxed);
    }

    // The line as it would be drawn now.
    std::string line() const;

private:
    class drawer;
    std::atomic<std::uint64_t> done_{0};
    std::atomic<std::uint64_t> bytes_done_{0}, bytes_total_{0};
    struct labels;
    std::unique_ptr<labels> labels_;
    std::unique_ptr<drawer> drawer_;  // none when standard error is no terminal
    progress* before_;                // the meter in hand before this one
};

// `n` more done of the work in hand, by the machinery doing it.
inline void progress_count(std::uint64_t n) {
    if (progress* meter = progress_detail::in_hand.load(std::memory_order_relaxed)) meter->add(n);
}

// While one lives, no progress line is on the screen: it is erased first,
// and drawn again, below what was written meanwhile, once it is gone.
class progress_pause {
public:
    progress_pause();
    ~progress_pause();
    progress_pause(const progress_pause&) = delete;
    progress_pause& operator=(const progress_pause&) = delete;
};

// For a handler of a signal that ends the tool: the line erased, with no
// lock taken (only a write).
void erase_progress_line_at_signal();
