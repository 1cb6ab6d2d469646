// Tests of the terminal harness itself, against a stand-in program and the
// shell, so that they do not depend on the product.
#include "pty_session.hpp"
#include "scratch_dir.hpp"
#include "storage.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

const std::string helper = PTY_SESSION_HELPER_BIN;

// The whole script travels as one argument after -c, so a test can use quotes, pipes and
// semicolons with no further escaping. sh has no slash and is therefore looked up in PATH.
std::vector<std::string> shell(const std::string& script) { return {"sh", "-c", script}; }

// What the stand-in shows for one answered step, and what the test types.
struct step {
    std::string kind;    // helper step name
    std::string answer;  // typed keys
    std::string shown;   // screen text from the answer to the end of the step
};

step line_step(const std::string& kind, const std::string& text) {
    return {kind, text + "\r", text + "\ngot [" + text + "]\n"};  // echoed, then read
}

step key_step(const std::string& kind, char key) {
    return {kind, std::string(1, key), "got [" + std::string(1, key) + "]\n"};  // no echo
}

std::string prompt(const step& s, std::size_t number) {
    return s.kind + " " + std::to_string(number) + "> ";
}

// Runs the stand-in through `steps`, checking each stretch of the screen.
void answer_all(const std::vector<step>& steps) {
    scratch_dir dir;
    std::vector<std::string> argv{helper};
    // All steps go to a single run, so a key lost or left over in one step shows up in the next.
    for (const step& s : steps) argv.push_back(s.kind);
    pty_session session(dir.path(), argv);

    std::string expected_screen;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        session.wait_for_input();
        std::string expected = (i == 0 ? "" : steps[i - 1].shown) + prompt(steps[i], i + 1);
        ASSERT_EQ(session.take(), expected) << "before step " << i + 1;
        expected_screen += expected;
        session.type(steps[i].answer);
    }
    int status = session.wait_exit();
    // No prompt follows the last answer, so its reply is checked here, along with the farewell
    // printed when the steps run out. Needs at least one step.
    expected_screen += steps.back().shown + "bye\n";
    EXPECT_EQ(session.take(), steps.back().shown + "bye\n");
    // take() moves a mark and removes nothing, so the full dialogue must still be on the screen.
    EXPECT_EQ(session.screen(), expected_screen);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(PtySessionTyping, EachKindOfWaitGetsEveryAnswer) {
    // The groups cover waits in ppoll, read and select, in line mode and key mode. The empty
    // answer is a bare Enter.
    const std::vector<std::vector<step>> cases = {
        {line_step("line", "abc"), line_step("line", "two words"), line_step("line", "")},
        {key_step("key", 'y'), key_step("key", 'N'), key_step("key", '7')},
        {line_step("read-line", "first"), line_step("read-line", "second")},
        {key_step("read-key", 'a'), key_step("read-key", 'b')},
        {line_step("select-line", "one"), line_step("select-line", "two")},
    };
    for (const auto& steps : cases) {
        SCOPED_TRACE("steps of kind " + steps.front().kind);
        answer_all(steps);
    }
}

// Alternating line and key reads, each preceded by a discard of typed-ahead
// input: a key typed too early is lost and the run hangs.
TEST(PtySessionTyping, LongMixedDialogueLosesNoKey) {
    std::vector<step> steps;
    for (int i = 0; i < 15; ++i) {
        // Even rounds pair "line" with "read-key", odd ones "read-line" with "key", so both the
        // terminal mode and the system call waited in change from step to step. The 15 rounds give
        // 30 steps, with keys 'a' to 'o'.
        steps.push_back(line_step(i % 2 ? "read-line" : "line", "answer " + std::to_string(i)));
        steps.push_back(key_step(i % 2 ? "key" : "read-key", static_cast<char>('a' + i)));
    }
    answer_all(steps);
}

// The waiting reader is a grandchild here, in key mode made by stty.
TEST(PtySessionTyping, ShellPipelineWithKeyAndLineReads) {
    scratch_dir dir;
    pty_session session(dir.path(), shell("stty -icanon -echo; printf 'key? '; head -c1 > key; "
                                          "stty icanon echo; printf '\\nline? '; read answer; "
                                          "echo \"[$answer]\""));
    session.wait_for_input();
    // Read while head is waiting for its key, so the first stty has finished and the second has
    // not yet run.
    termios key_mode = session.terminal_mode();
    EXPECT_FALSE(key_mode.c_lflag & ICANON);
    EXPECT_FALSE(key_mode.c_lflag & ECHO);
    session.type("k");
    session.wait_for_input();
    // The shell reaches its own read only after head has ended, so the file is complete by now.
    EXPECT_EQ(read_file(dir.file("key")), "k");
    session.type("hello there\r");
    EXPECT_EQ(session.wait_exit(), 0);
    // The "k" is missing because echo was off; the newline after "key? " comes from the script's
    // second printf.
    EXPECT_EQ(session.screen(), "key? \nline? hello there\n[hello there]\n");
}

TEST(PtySessionTerminal, StartsInDefaultModeAndReportsTheModeLeftBehind) {
    scratch_dir dir;
    // The read holds the shell still in the starting mode, so that mode can be examined before
    // stty changes it.
    pty_session session(dir.path(), shell("read x; stty -icanon -echo -icrnl"));
    session.wait_for_input();
    termios start = session.terminal_mode();
    EXPECT_TRUE(start.c_lflag & ICANON);
    EXPECT_TRUE(start.c_lflag & ECHO);
    EXPECT_TRUE(start.c_oflag & ONLCR);
    EXPECT_TRUE(start.c_iflag & ICRNL);
    session.type("\r");
    EXPECT_EQ(session.wait_exit(), 0);
    termios left = session.terminal_mode();
    EXPECT_FALSE(left.c_lflag & ICANON);
    EXPECT_FALSE(left.c_lflag & ECHO);
    EXPECT_FALSE(left.c_iflag & ICRNL);
}

TEST(PtySessionTerminal, ScreenJoinsCarriageReturnNewlineRawKeepsBytes) {
    scratch_dir dir;
    pty_session session(dir.path(), shell("printf 'a\\nb\\r\\nc\\rd'"));
    EXPECT_EQ(session.wait_exit(), 0);
    // The terminal puts "\r" before every "\n" sent, even one that already has it: "b\r\n" arrives
    // as "b\r\r\n".
    EXPECT_EQ(session.raw(), "a\r\nb\r\r\nc\rd");
    // Just the "\r" directly before a newline is dropped, so "b\r\r\n" becomes "b\r\n" and the
    // lone "\r" before "d" survives.
    EXPECT_EQ(session.screen(), "a\nb\r\nc\rd");
}

TEST(PtySessionTerminal, WaitForTextLooksOnlyPastTheLastTake) {
    scratch_dir dir;
    pty_session session(dir.path(), shell("echo ready; read x; sleep 0.2; echo ready; read y"));
    session.wait_for_input();
    EXPECT_EQ(session.take(), "ready\n");
    session.type("go\r");
    // The first "ready" is still on the screen but already taken. Matching it would return during
    // the sleep, and the take below would lack the second one.
    session.wait_for_text("ready");
    // "go\nready\n" is 9 characters long; the cut allows for further output, which the wait may
    // have collected too.
    EXPECT_EQ(session.take().substr(0, 9), "go\nready\n");
}

TEST(PtySessionTerminal, SignalReachesTheProgram) {
    scratch_dir dir;
    pty_session session(dir.path(), {helper, "line"});
    session.wait_for_input();
    EXPECT_TRUE(session.running());
    session.signal(SIGTERM);
    int status = session.wait_exit();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_FALSE(session.running());
}

// Lines of the stand-in's report that start with `prefix`.
std::vector<std::string> report_lines(const std::string& report, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    }
    return lines;
}

void expect_clean_environment(const std::string& report) {
    std::vector<std::string> env = report_lines(report, "env ");
    auto has = [&](const std::string& var) {
        // Compares whole "NAME=value" entries, so a right name with a wrong value fails.
        return std::find(env.begin(), env.end(), var) != env.end();
    };
    EXPECT_TRUE(has("TERM=xterm")) << report;
    EXPECT_TRUE(has("LANG=C")) << report;
    EXPECT_TRUE(has("PATH=" + std::string(getenv("PATH")))) << report;
    // The reverse check: nothing beyond the permitted variables got through. "SAN_" matches
    // sanitizer options such as ASAN_OPTIONS.
    for (const std::string& var : env) {
        bool allowed = var.rfind("PATH=", 0) == 0 || var.rfind("TERM=", 0) == 0 ||
                       var.rfind("LANG=", 0) == 0 || var.find("SAN_") != std::string::npos;
        EXPECT_TRUE(allowed) << var;
    }
}

// Plants a variable and an open descriptor that a child would inherit by default, so that the
// tests below can tell a clean start from a lucky one.
class PtySessionChild : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("PTY_SESSION_PROBE", "must not reach the child", 1);
        // dup gives a copy without the close-on-exec flag, so a careless start would add its
        // number to the "fds" line.
        stray_fd = dup(STDERR_FILENO);  // inheritable unless closed on purpose
    }
    void TearDown() override {
        close(stray_fd);
        unsetenv("PTY_SESSION_PROBE");
    }
    // The child's getcwd reports a path with symbolic links resolved, so the expected path must be
    // resolved as well.
    std::string canonical_dir() const { return std::filesystem::canonical(dir.path()).string(); }

    scratch_dir dir;
    int stray_fd = -1;
};

TEST_F(PtySessionChild, RunsOnTheTerminalInItsDirectoryWithACleanSlate) {
    pty_session session(dir.path(), {helper, "report"});
    session.wait_exit();
    std::string report = session.screen();
    EXPECT_EQ(report_lines(report, "cwd "), std::vector<std::string>{canonical_dir()});
    EXPECT_EQ(report_lines(report, "fds "), std::vector<std::string>{"0 1 2"});
    EXPECT_EQ(report_lines(report, "window "), std::vector<std::string>{"80x24"});
    EXPECT_EQ(report_lines(report, "controlling terminal "), std::vector<std::string>{"yes"});
    expect_clean_environment(report);
}

TEST_F(PtySessionChild, ScriptRunsWithPipesAndNoTerminal) {
    script_result r = run_script(dir.path(), "", {helper, "report"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(report_lines(r.out, "cwd "), std::vector<std::string>{canonical_dir()});
    EXPECT_EQ(report_lines(r.out, "fds "), std::vector<std::string>{"0 1 2"});
    EXPECT_EQ(report_lines(r.out, "window "), std::vector<std::string>{});
    EXPECT_EQ(report_lines(r.out, "controlling terminal "), std::vector<std::string>{"no"});
    expect_clean_environment(r.out);
}

TEST_F(PtySessionChild, ProgramThatCannotStartThrows) {
    // The three cases are a path that does not exist, a missing working directory and a name not
    // found in PATH. The error must come from the start itself, not from a later wait.
    EXPECT_THROW(pty_session(dir.path(), {dir.file("missing")}), pty_session_error);
    EXPECT_THROW(pty_session(dir.file("no-such-dir"), {helper}), pty_session_error);
    EXPECT_THROW(run_script(dir.path(), "", {"no-such-program-anywhere"}), pty_session_error);
}

// Processes of process group `group` that are not yet dead (zombies are:
// they only wait for their new parent to collect them).
int live_members(pid_t group) {
    int live = 0;
    DIR* proc = opendir("/proc");
    // If /proc cannot be opened the loop ends at once and the count is 0.
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);  // a process gone meanwhile leaves it empty
        // The command name stands in parentheses and may itself contain spaces or ")", so the
        // fields are counted from the last ")". From "12 (a) b) S 1 9" the rest is "S 1 9": state,
        // parent, process group.
        std::size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream fields(stat.substr(paren + 2));
        char state;
        pid_t parent, pgrp;
        if (fields >> state >> parent >> pgrp && pgrp == group && state != 'Z') ++live;
    }
    if (proc) closedir(proc);
    return live;
}

// A wait that cannot succeed must fail with the screen's tail, quickly, and
// leave nothing running behind.
struct failing_wait {
    std::string name;
    std::string script;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*wait)(pty_session&);
    std::string message;  // part of the failure message
    std::string shown;    // what the program printed, expected in the tail
};

TEST(PtySessionFailure, HopelessWaitsFailCleanly) {
    auto for_input = [](pty_session& s) { s.wait_for_input(); };
    auto for_text = [](pty_session& s) { s.wait_for_text("never shown"); };
    auto for_exit = [](pty_session& s) { s.wait_exit(); };
    // Sleeping, spinning and reading from a pipe are not waits for terminal input, so those run
    // into the limit. A program that has ended is reported by its exit status instead. In the last
    // case the program waits for input while the test waits for its end.
    const std::vector<failing_wait> cases = {
        {"asleep", "echo napping; sleep 1000", for_input, "timed out after 500 ms", "napping"},
        {"busy", "echo spinning; while :; do :; done", for_input, "timed out after 500 ms", "spinning"},
        {"reading a pipe", "echo piped; sleep 1000 | cat", for_input, "timed out after 500 ms", "piped"},
        {"ended", "echo leaving; exit 3", for_input, "ended (exit status 3)", "leaving"},
        {"text never shown", "echo other; sleep 1000", for_text, "timed out after 500 ms", "other"},
        {"text never shown, ended", "echo other", for_text, "ended (exit status 0)", "other"},
        {"never ends", "echo staying; read x", for_exit, "timed out after 500 ms", "staying"},
    };
    for (const failing_wait& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        // Declared outside the inner block so that the group can still be looked up after the
        // session's destructor has run.
        pid_t group;
        {
            pty_session session(dir.path(), shell(c.script));
            // The program leads its own process group, so its pid also names the group, including
            // whatever the shell started.
            group = session.pid();
            session.set_timeout(500ms);
            try {
                c.wait(session);
                ADD_FAILURE() << "the wait succeeded";
            } catch (const pty_session_error& e) {
                std::string message = e.what();
                EXPECT_NE(message.find(c.message), std::string::npos) << message;
                EXPECT_NE(message.find(c.shown + "\n"), std::string::npos) << message;
            }
        }
        // (The limit that ran out is the one set: the message names it.)
        EXPECT_TRUE(wait_until([&] { return live_members(group) == 0; })) << "processes of the session outlived it";
    }
}

struct script_case {
    std::string name;
    std::string input;
    std::vector<std::string> argv;
    std::string out, err;
    int exit_status;
};

TEST(RunScript, FeedsInputAndCollectsOutputs) {
    // 1048576 bytes, more than a pipe holds by default. cat stops reading once its output pipe is
    // full, so run_script has to collect output while it is still feeding input. With "true" the
    // reader goes away early, and the failed write must not harm the test.
    const std::string big(1 << 20, 'x');
    const std::vector<script_case> cases = {
        {"both outputs and status", "one\ntwo", shell("cat; echo oops >&2; exit 7"), "one\ntwo",
         "oops\n", 7},
        {"input larger than a pipe", big, {"cat"}, big, "", 0},
        {"input left unread", big, {"true"}, "", "", 0},
        {"no input", "", shell("cat; echo done"), "done\n", "", 0},
    };
    for (const script_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        script_result r = run_script(dir.path(), c.input, c.argv);
        EXPECT_FALSE(r.timed_out);
        // Compared with == and reported by size, so a failure does not print a megabyte of text.
        EXPECT_TRUE(r.out == c.out) << r.out.size() << " bytes out";
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == c.exit_status) << r.status;
    }
}

TEST(RunScript, KillsAProgramThatOverstays) {
    scratch_dir dir;
    auto start = std::chrono::steady_clock::now();
    // The closing ":" gives the shell something to do after sleep, so it cannot simply replace
    // itself with sleep, and a second process holds the output pipe open.
    script_result r = run_script(dir.path(), "", shell("echo started; sleep 1000; :"), 1s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL) << r.status;
    // Output written before the kill is kept.
    EXPECT_EQ(r.out, "started\n");
    // Killed at the limit given, long before the hang limit it would
    // otherwise have met.
    EXPECT_LT(std::chrono::steady_clock::now() - start, hang_limit);
}

TEST(ScratchFiles, WriteReadAndCleanUp) {
    std::string kept;
    {
        scratch_dir dir;
        kept = dir.path();
        // The length is given because the text contains a zero byte, at which a plain C string
        // would end after "a".
        const std::string bytes("a\0b\xff\n", 5);
        write_file(dir.file("records"), bytes, 0640);
        EXPECT_EQ(read_file(dir.file("records")), bytes);
        EXPECT_EQ(file_mode(dir.file("records")), 0640);
        EXPECT_FALSE(file_exists(dir.file("absent")));
        // A missing file reads as empty, just like an empty one; file_exists tells them apart.
        EXPECT_EQ(read_file(dir.file("absent")), "");
        // Nested, non-empty directories make the cleanup work recursively.
        std::filesystem::create_directories(dir.file("deep/er"));
        write_file(dir.file("deep/er/leaf"), "x");
        EXPECT_TRUE(file_exists(dir.file("deep/er/leaf")));
    }
    EXPECT_FALSE(file_exists(kept));
}

// A test that works in its directory and injects a fault leaves neither
// behind: the working directory and the real file calls are back.
TEST(ScratchFiles, LeavingPutsBackTheWorkingDirectoryAndTheFileCalls) {
    const auto before = std::filesystem::current_path();
    {
        scratch_dir dir;
        dir.enter();
        EXPECT_EQ(std::filesystem::current_path(), dir.path());
        // sys is shared by the whole test process, so a replacement left in place would make later
        // tests fail too.
        sys.fsync = [](int) { return -1; };
    }
    EXPECT_EQ(std::filesystem::current_path(), before);
    // Compared with the real call, since any other non-failing function would not count as
    // restored.
    EXPECT_EQ(sys.fsync, real_file_calls.fsync);
}

}  // namespace
