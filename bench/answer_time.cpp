// Times how soon a program answers what is typed into it, for the
// benchmark: the menu program's deletion gate and its deletion.
//
//   prisoner-record-answer-time PROGRAM KEYS ANSWER [KEYS ANSWER]...
//
// PROGRAM runs in the working directory with its standard input and output
// on pipes. For each pair in turn, KEYS are written to its input and the
// clock runs until ANSWER has appeared in its output after the previous
// pair's answer. Then its input is closed (end of input ends the program)
// and its output read to the end. Prints one line per pair, the
// microseconds from the keys to the answer; fails, saying why, when an
// answer does not come within a minute or the program ends with another
// status than 0.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto answer_limit = std::chrono::seconds(60);

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "prisoner-record-answer-time: %s\n", why.c_str());
    std::exit(1);
}

class running_program {
public:
    explicit running_program(const char* path) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) fail("cannot make pipes");
        pid_ = fork();
        if (pid_ < 0) fail("cannot fork");
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            close(in[0]), close(in[1]), close(out[0]), close(out[1]);
            execl(path, path, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }

    void type(std::string_view keys) {
        while (!keys.empty()) {
            ssize_t n = write(input_, keys.data(), keys.size());
            if (n <= 0) fail("the program stopped reading its input");
            keys.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Reads until `answer` shows after what earlier answers took.
    void wait_for(std::string_view answer) {
        const auto deadline = clock_type::now() + answer_limit;
        for (;;) {
            std::size_t at = shown_.find(answer, taken_);
            if (at != std::string::npos) {
                taken_ = at + answer.size();
                return;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              clock_type::now());
            if (left.count() <= 0) fail("no '" + std::string(answer) + "' within a minute");
            if (!read_some(static_cast<int>(left.count()))) {
                fail("the program ended before showing '" + std::string(answer) + "'");
            }
        }
    }

    // Ends the input, reads the rest of the output, and waits for the end.
    int finish() {
        close(input_);
        while (read_some(-1)) {
            shown_.clear();  // only the end is wanted
            taken_ = 0;
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        return status;
    }

private:
    bool read_some(int timeout_ms) {
        pollfd p{output_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return true;  // nothing yet: the caller's deadline rules
        char buffer[65536];
        ssize_t n = read(output_, buffer, sizeof buffer);
        if (n <= 0) return false;
        shown_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string shown_;
    std::size_t taken_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc % 2 != 0) {
        fail("usage: prisoner-record-answer-time PROGRAM KEYS ANSWER [KEYS ANSWER]...");
    }
    signal(SIGPIPE, SIG_IGN);
    running_program program(argv[1]);
    std::string times;
    for (int i = 2; i < argc; i += 2) {
        const auto typed = clock_type::now();
        program.type(argv[i]);
        program.wait_for(argv[i + 1]);
        const auto answered = clock_type::now();
        times += std::to_string(
                     std::chrono::duration_cast<std::chrono::microseconds>(answered - typed).count()) +
                 "\n";
    }
    int status = program.finish();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail("the program ended with wait status " + std::to_string(status));
    }
    std::fputs(times.c_str(), stdout);
}
