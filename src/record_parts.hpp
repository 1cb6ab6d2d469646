// A pass over the register in parts side by side (the admin tool's check,
// find, reports and diff, and the deletion's search for its ID): one thread alone looks at the records more
// slowly than the kernel copies them into its buffer, so a large register
// is shared out in stretches of whole runs of the scanner, each read by a
// thread of its own with a scanner of its own, so that every read starts
// and ends on a page boundary. A small register is one part, read in the
// caller's thread: starting threads would cost more than they save.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

// How a pass over `records` records is shared out: `parts` stretches of
// `part_records` records each (whole runs of the scanner; the last
// stretch shorter), at most one a processor, and one alone for a small
// register.
struct pass_plan {
    std::size_t parts;
    std::size_t part_records;

    static pass_plan for_records(std::size_t records, std::size_t processors);
    static pass_plan for_records(std::size_t records);  // this process's processors

    // The bytes [from, to) of part `part`, in a file whose whole records
    // take `whole_bytes`.
    off_t part_start(std::size_t part) const;
    off_t part_end(std::size_t part, off_t whole_bytes) const;
};

// The parts' turns to hand over what they found, in record order: part 0
// has the turn from the start, and each part passes it on once it is done,
// so that part p has it only when every part before it has handed over
// all it found. A part before its turn keeps what it finds, up to a bound,
// then waits for the turn.
class part_turns {
public:
    // Whether `part` has the turn (once it has, it keeps it until it passes
    // it on).
    bool has_turn(std::size_t part) const { return turn_.load(std::memory_order_acquire) == part; }
    // Waits until `part` has the turn.
    void wait_for(std::size_t part);
    // `part`, which has the turn, is done: the next part has it.
    void pass_on(std::size_t part);

private:
    std::atomic<std::size_t> turn_{0};
    std::mutex mutex_;
    std::condition_variable turned_;
};
