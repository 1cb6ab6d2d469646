// Work shared out to threads: the parts of one job run side by side, and
// the job is done once every part is; and the parts' turns to hand over
// what they found in order.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

// Runs work(0), work(1), ..., work(count - 1) side by side: each in a thread
// of its own but work(0), which runs in the caller, as does any part whose
// thread cannot be started. Returns once every part is done.
template <typename Work>
void side_by_side(std::size_t count, const Work& work) {
    struct joined {
        std::vector<std::thread> threads;
        ~joined() {
            for (std::thread& t : threads) t.join();
        }
    } helpers;
    helpers.threads.reserve(count);
    for (std::size_t part = 1; part < count; ++part) {
        try {
            helpers.threads.emplace_back(work, part);
        } catch (const std::system_error&) {
            work(part);
        }
    }
    if (count > 0) work(0);
}

// The processors this process may run on (at least 1).
inline std::size_t usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
}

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
    void wait_for(std::size_t part) {
        if (has_turn(part)) return;
        std::unique_lock lock(mutex_);
        turned_.wait(lock, [&] { return has_turn(part); });
    }
    // `part`, which has the turn, is done: the next part has it.
    void pass_on(std::size_t part) {
        {
            std::lock_guard lock(mutex_);
            turn_.store(part + 1, std::memory_order_release);
        }
        turned_.notify_all();
    }

private:
    std::atomic<std::size_t> turn_{0};
    std::mutex mutex_;
    std::condition_variable turned_;
};
