// Waiting for what a test needs to have happened: a file made, a step
// recorded, a process asleep in a call. Every wait checks for its event
// and nothing else; its time limit only ends a hang, so it is set far
// beyond what a loaded machine under the sanitizers takes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "scratch_dir.hpp"

inline constexpr std::chrono::seconds hang_limit{120};

// Checks `ready` until it holds, `pause` apart (longer for a check that
// starts a program, so as not to crowd out the program under test): true,
// or false once the hang limit has passed.
inline bool wait_until(const std::function<bool()>& ready,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(5)) {
    const auto end = std::chrono::steady_clock::now() + hang_limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(pause);
    }
    return true;
}

// Waits until the process sleeps in system call `call` (as the kernel
// shows it in /proc/PID/syscall): true, or false once it has ended.
inline bool wait_until_in_call(pid_t pid, long call) {
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    bool ended = false;
    const bool asleep = wait_until([&] {
        const std::string text = read_file(path);
        ended = text.empty();
        return ended || std::atol(text.c_str()) == call;
    });
    return asleep && !ended;
}

// Waits until the file's status last changed `age` seconds ago or more, in
// the clock's whole seconds, as a file's age is judged: true, or false when
// it is gone.
inline bool wait_until_older_than(const std::string& path, std::time_t age) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    return wait_until([&] { return std::time(nullptr) - st.st_ctime >= age; });
}
