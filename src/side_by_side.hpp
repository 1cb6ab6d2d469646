// Work shared out to threads: the parts of one job run side by side, and
// the job is done once every part is.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstddef>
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
