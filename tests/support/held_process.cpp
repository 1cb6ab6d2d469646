#include "held_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

std::string target_of(pid_t pid, std::uint64_t fd) {
    char target[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

namespace {

std::string real_path(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// Runs the traced process from stop to stop until `at` says a call's
// return is the moment, and leaves it stopped there: true. False when it
// ended first (it has been waited for) or could not be traced (it is
// killed and waited for).
bool run_until(pid_t pid, const moment& at) {
    call_made call{};
    int signal_to_pass = 0, status = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, signal_to_pass) != 0) break;
        if (waitpid(pid, &status, 0) != pid) break;
        if (!WIFSTOPPED(status)) return false;
        signal_to_pass = 0;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // An exec's event stop goes on; a signal is passed on to it.
            if (status >> 16 == 0) signal_to_pass = WSTOPSIG(status);
            continue;
        }
        struct __ptrace_syscall_info info {};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) break;
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            call.number = static_cast<long>(info.entry.nr);
            for (int i = 0; i < 6; ++i) call.arguments[i] = info.entry.args[i];
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
            call.result = info.exit.rval;
            if (at(pid, call)) return true;
        }
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

}  // namespace

moment after_session_lock(const std::string& dir) {
    const std::string directory = real_path(dir);
    return [directory](pid_t pid, const call_made& call) {
        return call.number == SYS_flock && call.arguments[1] == (LOCK_EX | LOCK_NB) && call.result == 0 &&
               target_of(pid, call.arguments[0]) == directory;
    };
}

moment after_file_made(std::function<std::string(pid_t)> path) {
    return [path = std::move(path)](pid_t pid, const call_made& call) {
        const bool creating = (call.number == SYS_openat && (call.arguments[2] & O_CREAT) != 0) ||
                              (call.number == SYS_open && (call.arguments[1] & O_CREAT) != 0);
        return creating && call.result >= 0 && target_of(pid, static_cast<std::uint64_t>(call.result)) == real_path(path(pid));
    };
}

moment after_lock_on(std::function<std::string(pid_t)> path) {
    return [path = std::move(path)](pid_t pid, const call_made& call) {
        return call.number == SYS_fcntl && call.arguments[1] == F_OFD_SETLK && call.result == 0 &&
               target_of(pid, call.arguments[0]) == real_path(path(pid));
    };
}

pid_t spawn_held(const std::string& dir, std::vector<std::string> argv, const moment& at) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null < 0 || chdir(dir.c_str()) != 0) _exit(127);
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(null, fd);
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);  // until the tracer has set its options
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    if (!WIFSTOPPED(status) ||
        ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL) != 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return run_until(pid, at) ? pid : -1;
}

void go_on(pid_t held, int signal) {
    // Sent while it is held, the signal waits until it runs again, and is
    // the first thing it meets.
    if (signal != 0) kill(held, signal);
    ptrace(PTRACE_DETACH, held, nullptr, nullptr);
}
