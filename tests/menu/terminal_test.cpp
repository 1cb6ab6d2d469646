// The terminal under signals. Ctrl-C, SIGTERM and SIGHUP wherever the
// program waits (a password prompt, a key pause, a line half typed) end it
// by that signal with the terminal's mode as it was found (echo and line
// mode back) and the register untouched: the records file whole and no
// `temp` left, even with a deletion under way. Ctrl-Z at the password
// prompt gives the terminal back while stopped, and after the resume the
// password keys are again not echoed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <fstream>
#include <ostream>
#include <string>

#include "register_session.hpp"
#include "waiting.hpp"

namespace {

using namespace session;

constexpr tcflag_t line_mode = ECHO | ICANON;

// Where the program is waiting when the signal comes.
struct place {
    const char* name;
    void (*reach)(pty_session&);
    bool key_mode;  // the terminal is in key mode there (no echo, no line mode)
};

void at_login_password(pty_session& p) {
    p.type(std::string(user) + "\r");
    p.type("op");  // two of the four keys
    p.wait_for_text("**");
}

void log_in(pty_session& p) {
    p.type(std::string(user) + "\r");
    p.type(std::string(password) + "\r");
}

void at_key_pause(pty_session& p) {
    log_in(p);
    p.wait_for_text("Press any key to continue...");
}

// The add screen's first question, "Jo" typed and no Enter.
void in_a_line(pty_session& p) {
    log_in(p);
    p.type("k");
    p.type("1\r");
    p.wait_for_text("ENTER FIRST NAME OF PRISONER:");
    p.type("Jo");
    p.wait_for_text("Jo");
}

// The deletion's ID question, with `temp` already made, "1" typed and no
// Enter.
void in_a_line_while_deleting(pty_session& p) {
    log_in(p);
    p.type("k");
    p.type("5\r");
    p.type(password);
    p.wait_for_text("ACCESS GRANTED");
    p.type("Name\r");
    p.wait_for_text("ENTER THE ID OF RECORD TO BE DELETED:");
    p.type("1");
    p.wait_for_text("1");
}

const place places[] = {
    {"LoginPassword", at_login_password, true},
    {"KeyPause", at_key_pause, true},
    {"HalfTypedLine", in_a_line, false},
    {"HalfTypedLineWhileDeleting", in_a_line_while_deleting, false},
};

struct quit_signal {
    const char* name;
    int number;
    bool typed;  // sent as its key (Ctrl-C) rather than by kill
};

// Test names in failure messages, rather than bytes.
void PrintTo(const place& p, std::ostream* os) { *os << p.name; }
void PrintTo(const quit_signal& s, std::ostream* os) { *os << s.name; }

const quit_signal quit_signals[] = {
    {"CtrlC", SIGINT, true},
    {"Term", SIGTERM, false},
    {"Hangup", SIGHUP, false},
};

class Terminal : public register_test {
protected:
    void SetUp() override {
        register_test::SetUp();
        plant(register_bytes());
        program = std::make_unique<pty_session>(dir.path());
        program->wait_for_text("ENTER USERNAME:-");
        program->wait_for_input();
        found = program->terminal_mode();
        ASSERT_EQ(found.c_lflag & line_mode, line_mode)
            << "the terminal starts in line mode with echo";
    }

    static std::string register_bytes() {
        return record_bytes("1", sample_fields("First")) +
               record_bytes("2", sample_fields("Second"));
    }

    // The modes the program can change, as it found them.
    void expect_mode_as_found() {
        termios now = program->terminal_mode();
        EXPECT_EQ(now.c_lflag & line_mode, line_mode) << "echo and line mode back";
        EXPECT_EQ(now.c_lflag, found.c_lflag);
        EXPECT_EQ(now.c_iflag, found.c_iflag);
        EXPECT_EQ(now.c_oflag, found.c_oflag);
    }

    void expect_register_untouched() {
        EXPECT_EQ(stored(), register_bytes());
        EXPECT_FALSE(file_exists(dir.file("temp")));
    }

    termios found{};
};

class SignalWhileWaiting : public Terminal,
                           public testing::WithParamInterface<std::tuple<place, quit_signal>> {};

TEST_P(SignalWhileWaiting, EndsByTheSignalWithTerminalAndRegisterRestored) {
    const auto& [where, sig] = GetParam();
    where.reach(*program);
    program->wait_for_input();
    if (where.key_mode) {
        ASSERT_EQ(program->terminal_mode().c_lflag & line_mode, 0u) << "waiting in key mode";
    }

    if (sig.typed) {
        program->type("\x03");
    } else {
        program->signal(sig.number);
    }
    int status = program->wait_exit();
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), sig.number);
    expect_mode_as_found();
    expect_register_untouched();
}

INSTANTIATE_TEST_SUITE_P(PlacesAndSignals, SignalWhileWaiting,
                         testing::Combine(testing::ValuesIn(places),
                                          testing::ValuesIn(quit_signals)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// The process state letter from /proc (T when stopped).
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t end_of_name = text.rfind(')');
    return end_of_name == std::string::npos || end_of_name + 2 >= text.size()
               ? '?'
               : text[end_of_name + 2];
}

bool becomes_stopped(pid_t pid) {
    return wait_until([&] { return process_state(pid) == 'T'; });
}

TEST_F(Terminal, SuspendAtThePasswordPromptAndResumeKeepsTheKeysUnechoed) {
    program->type(std::string(user) + "\r");
    program->type("o");
    program->wait_for_text("*");

    program->type("\x1a");
    ASSERT_TRUE(becomes_stopped(program->pid()));
    expect_mode_as_found();  // the shell gets its terminal back while stopped

    program->signal(SIGCONT);
    program->wait_for_input();
    EXPECT_EQ(program->terminal_mode().c_lflag & line_mode, 0u) << "key mode again";
    program->type("pen\r");
    program->wait_for_text("Press any key to continue...");
    // Four stars for the four keys and nothing of the keys themselves; the
    // password survived the stop.
    EXPECT_NE(program->screen().find("ENTER PASSWORD:-****  \n\n\n       WELCOME TO KELLMOOR !! "
                                     "YOUR LOGIN IS SUCCESSFUL"),
              std::string::npos)
        << program->screen();

    program->type("k");
    program->wait_for_input();
    expect_mode_as_found();
}

}  // namespace
