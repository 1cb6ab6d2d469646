#include "pty_session.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// ---------------------------------------------------------------------------
// Starting a child

// Everything the child needs, prepared before fork so that the child only
// makes system calls.
struct launch_plan {
    std::string path;  // resolved executable
    std::vector<std::string> args, env;
    std::vector<char*> argv, envp;
    std::string dir;
};

std::string default_path() {
    const char* path = std::getenv("PATH");
    return path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
}

std::string find_executable(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    std::stringstream dirs(default_path());
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;  // execve will report it missing
}

// PATH, TERM and LANG, plus the sanitizer settings the tests run under.
std::vector<std::string> clean_environment() {
    std::vector<std::string> env{"PATH=" + default_path(), "TERM=xterm", "LANG=C"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                             "ASAN_SYMBOLIZER_PATH"}) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

launch_plan plan_launch(const std::string& dir, std::vector<std::string> argv) {
    if (argv.empty()) throw pty_session_error("pty_session: empty command");
    launch_plan plan;
    plan.path = find_executable(argv[0]);
    plan.args = std::move(argv);
    plan.env = clean_environment();
    plan.argv = c_strings(plan.args);
    plan.envp = c_strings(plan.env);
    plan.dir = dir;
    return plan;
}

// In the child, after its standard descriptors are in place: default signal
// handling, working directory, no other descriptors, exec. On failure the
// errno goes to `report_fd` (close-on-exec, so silence means success).
[[noreturn]] void exec_child(const launch_plan& plan, int report_fd) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    int err = 0;
    if (chdir(plan.dir.c_str()) != 0) {
        err = errno;
    } else {
        // Everything above stderr is closed at exec; report_fd already is.
        syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
        execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
        err = errno;
    }
    (void)!write(report_fd, &err, sizeof err);
    _exit(127);
}

// In the parent: 0 if the child reached exec, else the errno it reported.
int exec_result(int report_fd) {
    int err = 0;
    ssize_t n;
    do n = read(report_fd, &err, sizeof err);
    while (n < 0 && errno == EINTR);
    close(report_fd);
    return n == sizeof err ? err : 0;
}

void make_report_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) throw_errno("pty_session: pipe");
}

[[noreturn]] void throw_start_failure(const launch_plan& plan, int err) {
    throw pty_session_error("pty_session: cannot start " + plan.path + " in " + plan.dir + ": " +
                            std::strerror(err));
}

void kill_group(pid_t pid) {
    kill(-pid, SIGKILL);  // the child leads its own session and group
    kill(pid, SIGKILL);   // in case it had not got that far
}

int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// ---------------------------------------------------------------------------
// /proc

std::string read_proc(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// The state letter from /proc/PID/stat ('R', 'S', 'D', 'Z', ...), or 0.
char process_state(pid_t pid) {
    std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
    std::size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// Voluntary plus involuntary context switches: unchanged between two looks
// means the process did not run in between.
long context_switches(pid_t pid) {
    std::istringstream status(read_proc("/proc/" + std::to_string(pid) + "/status"));
    long total = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            total += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
    return total;
}

// The system call a process is blocked in: number and first arguments.
struct syscall_info {
    long number = -1;
    unsigned long args[6] = {};
};

bool current_syscall(pid_t pid, syscall_info& info) {
    std::string text = read_proc("/proc/" + std::to_string(pid) + "/syscall");
    if (text.empty() || text.rfind("running", 0) == 0) return false;
    const char* p = text.c_str();
    char* end;
    info.number = std::strtol(p, &end, 10);
    for (unsigned long& arg : info.args) {
        p = end;
        arg = std::strtoul(p, &end, 16);
    }
    return info.number >= 0;
}

// Child processes of every thread of `pid`.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return children;  // gone meanwhile
    while (dirent* task = readdir(dir)) {
        if (task->d_name[0] == '.') continue;
        std::istringstream list(read_proc(tasks + "/" + task->d_name + "/children"));
        for (pid_t child; list >> child;) children.push_back(child);
    }
    closedir(dir);
    return children;
}

std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (pid_t child : children_of(tree[i])) tree.push_back(child);
    }
    return tree;
}

// Reads `size` bytes at `address` of another process's memory.
bool read_memory(pid_t pid, unsigned long address, void* out, std::size_t size) {
    int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = pread(fd, out, size, static_cast<off_t>(address));
    close(fd);
    return n == static_cast<ssize_t>(size);
}

// x86_64 system call numbers of the ways to wait for input.
constexpr long sys_read = 0, sys_poll = 7, sys_select = 23, sys_pselect6 = 270, sys_ppoll = 271;

std::string tail_lines(const std::string& text, int lines) {
    std::size_t pos = text.size();
    while (lines-- > 0 && pos > 0) {
        std::size_t nl = text.rfind('\n', pos - 1);
        if (nl == std::string::npos) return text;
        pos = nl;
    }
    return text.substr(pos);
}

}  // namespace

std::string normalize_newlines(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        out += raw[i];
    }
    return out;
}

// ---------------------------------------------------------------------------
// pty_session: starting and stopping

pty_session::pty_session(const std::string& dir, std::vector<std::string> argv) {
    launch_plan plan = plan_launch(dir, std::move(argv));
    command_ = plan.path;
    winsize window{};
    window.ws_row = 24;
    window.ws_col = 80;
    char name[256];
    if (openpty(&master_, &slave_, name, nullptr, &window) != 0) throw_errno("openpty");
    slave_name_ = name;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);

    int report[2];
    make_report_pipe(report);
    pid_ = fork();
    if (pid_ < 0) {
        close_terminal();
        throw_errno("fork");
    }
    if (pid_ == 0) {
        close(report[0]);
        if (login_tty(slave_) != 0) _exit(126);  // own session, terminal on 0, 1, 2
        exec_child(plan, report[1]);
    }
    close(report[1]);
    if (int err = exec_result(report[0])) {
        status_ = reap(pid_);
        exited_ = true;
        close_terminal();
        throw_start_failure(plan, err);
    }
}

pty_session::~pty_session() {
    if (!exited_) {
        kill_group(pid_);
        reap(pid_);
    }
    close_terminal();
}

void pty_session::close_terminal() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    master_ = slave_ = -1;
}

bool pty_session::poll_exit() {
    if (exited_) return true;
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) exited_ = true;
    return exited_;
}

bool pty_session::running() { return !poll_exit(); }

void pty_session::signal(int sig) {
    if (!exited_) kill(-pid_, sig);
}

termios pty_session::terminal_mode() const {
    termios mode{};
    if (tcgetattr(slave_, &mode) != 0) throw_errno("tcgetattr");
    return mode;
}

// ---------------------------------------------------------------------------
// pty_session: output

// Waits up to wait_ms for output and appends what there is; returns its size.
// poll also moves bytes the kernel still holds on their way to the master
// into its queue, so "nothing" after it means nothing is in flight.
std::size_t pty_session::read_available(int wait_ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0 || !(p.revents & POLLIN)) return 0;
    char buf[65536];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return 0;
    raw_.append(buf, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
}

void pty_session::drain() {
    while (read_available(0) > 0) {
    }
}

std::string pty_session::screen() const { return normalize_newlines(raw_); }

std::string pty_session::take() {
    std::string part = normalize_newlines(std::string_view(raw_).substr(taken_));
    taken_ = raw_.size();
    return part;
}

void pty_session::fail(const std::string& what) const {
    throw pty_session_error("pty_session (" + command_ + ", pid " + std::to_string(pid_) +
                            "): " + what + "\n--- last lines of the screen ---\n" +
                            tail_lines(screen(), 15) + "\n--- end of screen ---");
}

// ---------------------------------------------------------------------------
// pty_session: waiting for the program

// A process of the program's tree found asleep waiting for the terminal.
struct pty_session::blocked_reader {
    pid_t pid = -1;
    long syscall = -1;
    long switches = -1;
    bool operator==(const blocked_reader&) const = default;
};

bool pty_session::refers_to_terminal(pid_t reader, long fd) const {
    char target[256];
    std::string link = "/proc/" + std::to_string(reader) + "/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) return errno == EACCES;  // cannot tell: take its word for it
    return std::string_view(target, static_cast<std::size_t>(n)) == slave_name_;
}

// Whether `reader` sleeps in a read, poll or select that includes the terminal.
bool pty_session::is_terminal_wait(pid_t reader) const {
    syscall_info call;
    if (!current_syscall(reader, call)) return false;
    switch (call.number) {
    case sys_read:
        return refers_to_terminal(reader, static_cast<long>(call.args[0]));
    case sys_poll:
    case sys_ppoll: {
        pollfd fds[64];
        std::size_t count = std::min<std::size_t>(call.args[1], 64);
        if (!read_memory(reader, call.args[0], fds, count * sizeof(pollfd))) return true;
        for (std::size_t i = 0; i < count; ++i) {
            if ((fds[i].events & POLLIN) && refers_to_terminal(reader, fds[i].fd)) return true;
        }
        return false;
    }
    case sys_select:
    case sys_pselect6: {
        fd_set readable;
        FD_ZERO(&readable);
        int count = std::min<int>(static_cast<int>(call.args[0]), FD_SETSIZE);
        if (call.args[1] == 0) return false;
        // Only the words that hold the first `count` bits are the caller's.
        std::size_t bytes = (static_cast<std::size_t>(count) + 63) / 64 * 8;
        if (!read_memory(reader, call.args[1], &readable, bytes)) return true;
        for (int fd = 0; fd < count; ++fd) {
            if (FD_ISSET(fd, &readable) && refers_to_terminal(reader, fd)) return true;
        }
        return false;
    }
    default:
        return false;
    }
}

// True when some process of the program's tree sleeps waiting for the
// terminal and none of them is running or in uninterruptible sleep.
bool pty_session::find_blocked_reader(blocked_reader& found) const {
    found = blocked_reader{};
    for (pid_t p : process_tree(pid_)) {
        char state = process_state(p);
        if (state == 'Z' || state == 0) continue;  // gone
        if (state != 'S') return false;
        if (found.pid < 0 && is_terminal_wait(p)) {
            syscall_info call;
            current_syscall(p, call);
            found = {p, call.number, context_switches(p)};
        }
    }
    return found.pid >= 0;
}

// Keys typed but neither read nor discarded by the program yet. In line mode
// an unfinished line does not count: the program rightly waits for the rest.
bool pty_session::typed_input_pending() const {
    pollfd p{slave_, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

void pty_session::wait_for_input() {
    const auto deadline = clock_type::now() + timeout_;
    for (;;) {
        drain();
        if (poll_exit()) {
            drain();
            fail("the program ended (" + describe_status(status_) + ") while input was expected");
        }
        blocked_reader first, second;
        if (!typed_input_pending() && find_blocked_reader(first)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (find_blocked_reader(second) && second == first && !typed_input_pending()) {
                drain();
                return;
            }
        }
        if (clock_type::now() > deadline)
            fail("timed out after " + std::to_string(timeout_.count()) +
                 " ms waiting for the program to wait for terminal input");
        read_available(2);
    }
}

void pty_session::type(std::string_view keys) {
    wait_for_input();
    const auto deadline = clock_type::now() + timeout_;
    while (!keys.empty()) {
        ssize_t n = write(master_, keys.data(), keys.size());
        if (n > 0) {
            keys.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            fail(std::string("cannot type: ") + std::strerror(errno));
        } else if (clock_type::now() > deadline) {
            fail("timed out typing: the terminal takes no more input");
        } else {
            read_available(2);
        }
    }
}

void pty_session::wait_for_text(std::string_view text) {
    const auto deadline = clock_type::now() + timeout_;
    auto seen = [&] {
        return normalize_newlines(std::string_view(raw_).substr(taken_)).find(text) !=
               std::string::npos;
    };
    for (;;) {
        drain();
        if (seen()) return;
        if (poll_exit()) {
            drain();
            if (seen()) return;
            fail("the program ended (" + describe_status(status_) + ") without showing \"" +
                 std::string(text) + "\"");
        }
        if (clock_type::now() > deadline)
            fail("timed out after " + std::to_string(timeout_.count()) + " ms waiting for \"" +
                 std::string(text) + "\"");
        read_available(20);
    }
}

int pty_session::wait_exit() {
    const auto deadline = clock_type::now() + timeout_;
    while (!poll_exit()) {
        if (clock_type::now() > deadline)
            fail("timed out after " + std::to_string(timeout_.count()) +
                 " ms waiting for the program to end");
        read_available(20);
    }
    drain();
    return status_;
}

// ---------------------------------------------------------------------------
// run_script

namespace {

struct pipe_pair {
    int read_end = -1, write_end = -1;
    pipe_pair() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw_errno("pipe");
        read_end = fds[0];
        write_end = fds[1];
    }
    ~pipe_pair() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read_end >= 0) close(read_end);
        read_end = -1;
    }
    void close_write() {
        if (write_end >= 0) close(write_end);
        write_end = -1;
    }
};

// Writes to a pipe whose reader may be gone, without dying of SIGPIPE:
// the signal is blocked for the write and a pending one is taken back.
ssize_t write_quietly(int fd, std::string_view bytes) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EPIPE) {
        timespec now{};
        sigtimedwait(&pipe_only, nullptr, &now);
    }
    int saved = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

bool read_into(int& fd, std::string& out) {
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    return false;  // end of file
}

// Feeds the input and collects both outputs until the child has ended and
// both outputs are closed, or the deadline passes.
// Returns whether the child has been reaped.
bool exchange(pipe_pair& in, pipe_pair& out, pipe_pair& err, std::string_view input,
              script_result& result, pid_t pid, clock_type::time_point deadline) {
    bool exited = false;
    while (!(exited && out.read_end < 0 && err.read_end < 0)) {
        if (clock_type::now() > deadline) {
            result.timed_out = true;
            return exited;
        }
        if (in.write_end >= 0 && input.empty()) in.close_write();
        pollfd fds[3] = {{in.write_end, POLLOUT, 0}, {out.read_end, POLLIN, 0},
                         {err.read_end, POLLIN, 0}};
        poll(fds, 3, 20);
        if (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) {
            ssize_t n = write_quietly(in.write_end, input.substr(0, 65536));
            if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
            else if (errno != EAGAIN && errno != EINTR) input = {};  // the reader is gone
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !read_into(out.read_end, result.out))
            out.close_read();
        if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) && !read_into(err.read_end, result.err))
            err.close_read();
        if (!exited && waitpid(pid, &result.status, WNOHANG) == pid) exited = true;
    }
    return exited;
}

}  // namespace

script_result run_script(const std::string& dir, std::string_view input,
                         std::vector<std::string> argv, std::chrono::seconds timeout) {
    launch_plan plan = plan_launch(dir, std::move(argv));
    pipe_pair in, out, err;
    fcntl(in.write_end, F_SETFL, fcntl(in.write_end, F_GETFL) | O_NONBLOCK);
    int report[2];
    make_report_pipe(report);
    pid_t pid = fork();
    if (pid < 0) throw_errno("fork");
    if (pid == 0) {
        close(report[0]);
        setsid();  // no controlling terminal; its own group to kill
        dup2(in.read_end, STDIN_FILENO);
        dup2(out.write_end, STDOUT_FILENO);
        dup2(err.write_end, STDERR_FILENO);
        exec_child(plan, report[1]);
    }
    close(report[1]);
    in.close_read();
    out.close_write();
    err.close_write();
    if (int e = exec_result(report[0])) {
        reap(pid);
        throw_start_failure(plan, e);
    }

    script_result result;
    bool reaped = exchange(in, out, err, input, result, pid, clock_type::now() + timeout);
    if (result.timed_out) {
        kill(-pid, SIGKILL);  // the whole group, whatever still holds the pipes
        if (!reaped) kill(pid, SIGKILL);
    }
    if (!reaped) result.status = reap(pid);
    return result;
}
