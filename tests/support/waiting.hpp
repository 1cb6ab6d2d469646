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

// The system call a process sleeps in, as the kernel shows it in
// /proc/PID/syscall; -1 while it runs, -2 once it has ended.
inline long call_asleep_in(pid_t pid) {
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/syscall");
    if (text.empty()) return -2;
    return text[0] >= '0' && text[0] <= '9' ? std::atol(text.c_str()) : -1;
}

// Waits until the process sleeps in system call `call`: true, or false
// once it has ended.
inline bool wait_until_in_call(pid_t pid, long call) {
    long now = -1;
    return wait_until([&] { return (now = call_asleep_in(pid)) == call || now == -2; }) && now == call;
}

// Waits until the file's status last changed `age` seconds ago or more, in
// the clock's whole seconds, as a file's age is judged: true, or false when
// it is gone.
inline bool wait_until_older_than(const std::string& path, std::time_t age) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    return wait_until([&] { return std::time(nullptr) - st.st_ctime >= age; });
}
