// A stand-in for the program under test, for the harness's own tests. Each
// argument is one step. An input step prints a prompt, dawdles, throws away
// typed-ahead input and only then waits, as the real screens do, so a harness
// that types the moment a prompt shows loses keys here.
//
//   line | key             wait in ppoll, then read a line / a single key
//   read-line | read-key   wait in read itself
//   select-line            wait in select
//   report                 print the working directory, open descriptors,
//                          environment, window size and controlling terminal
//   exit=N                 end with status N
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

extern char** environ;

namespace {

void dawdle() {
    timespec pause{0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

void wait_in_ppoll() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    ppoll(&p, 1, nullptr, nullptr);
}

void wait_in_select() {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(STDIN_FILENO, &readable);
    select(STDIN_FILENO + 1, &readable, nullptr, nullptr, nullptr);
}

// Shows bytes so that control characters stay visible: "\r" as \x0d.
std::string visible(const char* bytes, ssize_t n) {
    std::string out;
    for (ssize_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += std::isprint(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return out;
}

void input_step(int number, const std::string& kind) {
    bool key = kind.find("key") != std::string::npos;
    termios saved{};
    tcgetattr(STDIN_FILENO, &saved);
    if (key) {
        termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    std::printf("%s %d> ", kind.c_str(), number);
    std::fflush(stdout);
    dawdle();
    tcflush(STDIN_FILENO, TCIFLUSH);
    if (kind == "line" || kind == "key") wait_in_ppoll();
    if (kind == "select-line") wait_in_select();
    char buf[4096];
    ssize_t n = read(STDIN_FILENO, buf, key ? 1 : sizeof buf);
    if (key) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (n > 0 && !key && buf[n - 1] == '\n') --n;
    std::printf("got [%s]\n", visible(buf, n).c_str());
}

void report() {
    char cwd[4096];
    std::printf("cwd %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    std::printf("fds");
    if (DIR* fds = opendir("/proc/self/fd")) {
        int own = dirfd(fds);
        while (dirent* entry = readdir(fds)) {
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own)
                std::printf(" %s", entry->d_name);
        }
        closedir(fds);
    }
    std::printf("\n");
    for (char** var = environ; *var; ++var) std::printf("env %s\n", *var);
    winsize window{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &window) == 0)
        std::printf("window %dx%d\n", window.ws_col, window.ws_row);
    int tty = open("/dev/tty", O_RDONLY | O_NOCTTY);
    std::printf("controlling terminal %s\n", tty >= 0 ? "yes" : "no");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string step = argv[i];
        if (step == "report") report();
        else if (step.rfind("exit=", 0) == 0) return std::atoi(step.c_str() + 5);
        else input_step(i, step);
    }
    std::printf("bye\n");
    return 0;
}
