// The login form and the login tool, as the operator meets them: on a
// terminal, and from scripts.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "login.hpp"
#include "register_session.hpp"

namespace {

using namespace session;

// These strings are compared byte for byte with what the terminal shows, so leading blanks, line
// ends and spelling all count. A change to one of the program's messages needs the same change
// here.
const std::string form = "\n  **************************  LOGIN FORM  **************************  ";
const std::string user_prompt = " \n                       ENTER USERNAME:-";
const std::string password_prompt = " \n                       ENTER PASSWORD:-";
const std::string welcome =
    "  \n\n\n       WELCOME TO KELLMOOR !! YOUR LOGIN IS SUCCESSFUL"
    "\n\n\n\t\t\t\tPress any key to continue...";
const std::string failed = "\n        SORRY !!!!  LOGIN IS UNSUCESSFUL";
const std::string lock_out =
    "\nSorry you have Entered the Wrong Username and Password for Four Times!!!";
const std::string wrong_choice = "\nYOU ENTERED WRONG CHOICE.\nPRESS ANY KEY TO TRY AGAIN";

// What the terminal echoes of a typed line: Enter shows as a new line.
std::string echoed(std::string keys) {
    std::replace(keys.begin(), keys.end(), '\r', '\n');
    return keys;
}

// WEXITSTATUS means something only for a process that exited by itself, so WIFEXITED is tested
// first. A death by signal thus counts as a mismatch for every code, 0 included.
bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The braced list is the whole command line, with the tool alone and no options. The input reaches
// the tool on standard input, one line for the user name and one for the password.
script_result run_passwd(const scratch_dir& dir, std::string_view input) {
    return run_script(dir.path(), input, {PRISONER_PASSWD_BIN});
}

class Login : public register_test {
protected:
    // Sets another login than the usual one.
    void set_login_to(const std::string& name, const std::string& secret) {
        // The tool reads line by line, so neither value may hold a line feed. A failed ASSERT here
        // marks the test as failed but returns from this helper only; the calling test carries on.
        auto r = run_passwd(dir, name + "\n" + secret + "\n");
        ASSERT_TRUE(exited_with(r.status, 0)) << r.err;
    }
    // Starts the program; returns its first screen, up to the user name.
    std::string begin() {
        // Assigning a new session destroys the one held before, so a test may call this in a loop.
        // The wait has to come before take(), or the screen could be read while the program is
        // still writing it.
        program = std::make_unique<pty_session>(dir.path());
        program->wait_for_input();
        return program->take();
    }
    // One attempt from the user name prompt: the screen after the password.
    std::string attempt(const std::string& name_keys, const std::string& password_keys) {
        // EXPECT rather than ASSERT, because the ASSERT macros can only be used in functions
        // returning void. The user name's echo and the password prompt are checked here, so
        // callers compare only what follows the password: its stars and the verdict.
        EXPECT_EQ(answer(name_keys), echoed(name_keys) + password_prompt);
        return answer(password_keys);
    }
    std::string settings_file() const { return dir.file(settings_file_name); }
};

TEST_F(Login, RightEntriesOpenTheMenuWithoutEchoingThePassword) {
    EXPECT_EQ(begin(), form + user_prompt);
    // One star for each password key and none for Enter: "open\r" gives "****".
    EXPECT_EQ(attempt("jail\r", "open\r"), "****" + welcome);
    EXPECT_EQ(answer("k"), std::string(clear) + std::string(main_banner) + std::string(menu));
    leave();
}

// Each row fails for a different reason, yet all four count towards the same limit. The user name
// is compared with regard to case, and a wrong one still gets the password prompt, with no hint
// about which entry was wrong.
TEST_F(Login, FourFailuresOfAnyKindLockTheOperatorOut) {
    begin();
    struct {
        const char* what;
        std::string name, password, stars;
    } failures[] = {
        {"user name in upper case", "JAIL\r", "open\r", "****"},
        {"wrong password", "jail\r", "opem\r", "****"},
        {"empty password", "jail\r", "\r", ""},
        {"wrong user name", "jai\r", "open\r", "****"},
    };
    for (std::size_t i = 0; i < std::size(failures); ++i) {
        SCOPED_TRACE(failures[i].what);
        EXPECT_EQ(attempt(failures[i].name, failures[i].password), failures[i].stars + failed);
        // After the first three failures (i = 0, 1, 2) a key brings the form back. After the
        // fourth it does not, and the same key leads to the lock-out text checked below the loop.
        if (i + 1 < std::size(failures)) {
            EXPECT_EQ(answer("k"), form + user_prompt);
        }
    }
    EXPECT_EQ(answer("k"), lock_out);
    // This key ends the program, so the exit status is collected instead of another screen. A
    // lock-out is an orderly end with status 0.
    int status = answer_last("k");
    EXPECT_TRUE(exited_with(status, 0));
    EXPECT_TRUE(program->screen().ends_with(lock_out + std::string(clear)));
    // Searches the whole session's screen, so a menu that flashed up at any moment would be found.
    EXPECT_EQ(program->screen().find(std::string(menu)), std::string::npos);
    // Password entry works without normal echo, so the program must put the terminal back before
    // it exits. Otherwise the operator's shell would be left without echo or line editing.
    termios mode = program->terminal_mode();
    EXPECT_TRUE(mode.c_lflag & ECHO);
    EXPECT_TRUE(mode.c_lflag & ICANON);
}

// A near miss fails, then the right entries log in, in one session each.
TEST_F(Login, NearMissesFailAndTheRightEntriesPass) {
    // The stars stand for the keys of the password without its Enter. A ten-key entry has no "\r"
    // in its keys: the tenth key already ends it, and an Enter after it would be taken as the
    // answer to the next screen.
    struct entry {
        std::string name, keys, stars;
    };
    // In "\x7fn" the escape stops before the n, which is no hexadecimal digit. A letter from a to
    // f in that place would be read as part of the escape, and the literal would have to be split.
    struct {
        const char* what;
        std::string login_user, login_password;
        entry near_miss, right;
    } cases[] = {
        // The entry ends by itself at ten keys, without Enter.
        {"ten keys", "jail", "0123456789",
         {"jail\r", "open567890", "**********"}, {"jail\r", "0123456789", "**********"}},
        // Were Backspace to erase, the near miss would spell the password.
        {"Backspace typed", "jail", "open", {"jail\r", "opx\x7fn\r", "*****"}, {"jail\r", "open\r", "****"}},
        {"Backspace in the password", "jail", "op\x7fn", {"jail\r", "opn\r", "***"},
         {"jail\r", "op\x7fn\r", "****"}},
        // Cut to the field's nine characters the longer name would match.
        {"user name longer than the field", "abcdefghi", "open", {"abcdefghiz\r", "open\r", "****"},
         {"abcdefghi\r", "open\r", "****"}},
    };
    // Both attempts run in one session, so the second also shows that nothing of the failed entry
    // carries over into the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_login_to(c.login_user, c.login_password);
        begin();
        EXPECT_EQ(attempt(c.near_miss.name, c.near_miss.keys), c.near_miss.stars + failed);
        EXPECT_EQ(answer("k"), form + user_prompt);
        EXPECT_EQ(attempt(c.right.name, c.right.keys), c.right.stars + welcome);
        answer("k");
        leave();
    }
}

TEST_F(Login, SecondWordOfTheUserNameIsTheNextEntry) {
    begin();
    // The user name is read as one word, so "nobody" is tried with this password and fails, while
    // " jail" stays in the input. The terminal has echoed the whole line by then, which is why the
    // next screen shows no name between the two prompts.
    EXPECT_EQ(attempt("nobody jail\r", "open\r"), "****" + failed);
    // The next attempt takes "jail" without waiting and asks the password.
    EXPECT_EQ(answer("k"), form + user_prompt + password_prompt);
    EXPECT_EQ(answer("open\r"), "****" + welcome);
    answer("k");
    leave();
}

TEST_F(Login, SecondWordAfterASuccessIsTheFirstMenuEntry) {
    begin();
    EXPECT_EQ(attempt("jail 7\r", "open\r"), "****" + welcome);
    // The "7" left over from the user name line answers the menu as soon as it appears. It is no
    // valid choice, so the complaint follows the menu without a key being pressed.
    EXPECT_EQ(answer("k"), std::string(clear) + std::string(main_banner) + std::string(menu) +
                               wrong_choice);
    // The banner belongs to the first showing of the menu only; after a wrong choice the menu
    // returns without it.
    EXPECT_EQ(answer("k"), std::string(clear) + std::string(menu));
    leave();
}

TEST_F(Login, ProgramWithoutUsableSettingsRefusesToStart) {
    const std::string good = read_file(settings_file());
    struct {
        const char* what;
        bool present;
        std::string text;
        mode_t mode;
    } cases[] = {
        {"absent", false, "", 0600},
        {"malformed", true, "login_user jail\n", 0600},
        {"clear-text password", true, "login_user=jail\nlogin_password=open\n", 0600},
        {"group-writable", true, good, 0620},
        {"writable by anyone", true, good, 0666},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts without the file, and "absent" leaves it that way. Removing a file
        // that is not there is no error.
        std::filesystem::remove(settings_file());
        if (c.present) write_file(settings_file(), c.text, c.mode);
        // Enough input for a complete run: user name, password, a key for the welcome, then the
        // menu entry and a key to leave. Status 1 therefore comes from the settings and not from
        // input running out.
        script_result r = run_script(dir.path(), "jail\nopen\nk6\nk");
        EXPECT_TRUE(exited_with(r.status, 1)) << r.status;
        EXPECT_EQ(r.out, "");  // not even the login form
        EXPECT_TRUE(r.err.starts_with("prisoner-record: ")) << r.err;
        EXPECT_NE(r.err.find(settings_file_name), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(passwd_tool_name), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.ends_with(".\n")) << r.err;
        // Together with the ending checked above, this holds the message to a single complete
        // line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // The same register with its settings put right logs in.
    write_file(settings_file(), good);
    // The same input as in the loop now succeeds, which shows that the refusals were due to the
    // settings and not to the directory or the script.
    script_result r = run_script(dir.path(), "jail\nopen\nk6\nk");
    EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    EXPECT_NE(r.out.find(welcome), std::string::npos);
}

// The program takes no arguments: whatever it is given, it starts as always.
TEST_F(Login, ProgramIgnoresItsArguments) {
    // The list replaces the default command line, so the program itself has to be its first
    // element.
    script_result r = run_script(dir.path(), "jail\nopen\nk6\nk", {PRISONER_RECORD_BIN, "--help"});
    EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    EXPECT_TRUE(r.out.starts_with(form + user_prompt)) << r.out;
    EXPECT_NE(r.out.find(welcome), std::string::npos);
    EXPECT_EQ(r.err, "");
}

TEST_F(Login, SettingsHoldAHashOnly) {
    std::string text = read_file(settings_file());
    // "$y$" is the prefix crypt(3) gives to yescrypt hashes. With the count of two line ends
    // below, the file holds these two settings and nothing more.
    EXPECT_TRUE(text.starts_with("login_user=jail\nlogin_password=$y$")) << text;
    EXPECT_EQ(text.find(password), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_EQ(file_mode(settings_file()), 0600);
}

// ---------------------------------------------------------------------------
// The login tool

class LoginTool : public testing::Test {
protected:
    std::string settings_file() const { return dir.file(settings_file_name); }
    // Made anew for each test, with no login set in it. A test that needs an existing login has to
    // run the tool first.
    scratch_dir dir;
};

TEST_F(LoginTool, ScriptedModeReadsTwoLinesAndAsksNothing) {
    auto r = run_passwd(dir, "jail\nopen\nignored\n");
    EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    EXPECT_EQ(r.err, "");
    // A colon stands for a prompt here, so the tool's scripted output must not contain one.
    EXPECT_EQ(r.out.find(':'), std::string::npos) << r.out;  // no prompt
    EXPECT_EQ(r.out.find(password), std::string::npos) << r.out;
    auto loaded = load_settings(settings_file().c_str());
    // ASSERT, since the lines below dereference the settings, which are empty when loading fails.
    ASSERT_TRUE(loaded.settings) << loaded.error;
    EXPECT_EQ(loaded.settings->login_user, "jail");
    EXPECT_TRUE(password_matches("open", loaded.settings->login_password));
}

// Three and five characters lie on either side of the four that the warning names. It is only a
// warning: the status stays 0 and the password is stored.
TEST_F(LoginTool, WarnsWhenThePasswordCannotOpenTheDeleteMenu) {
    for (std::string secret : {"ope", "opens"}) {
        SCOPED_TRACE(secret);
        auto r = run_passwd(dir, "jail\n" + secret + "\n");
        EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
        EXPECT_TRUE(r.err.starts_with("prisoner-record-passwd: warning:")) << r.err;
        EXPECT_NE(r.err.find("four"), std::string::npos) << r.err;
        auto loaded = load_settings(settings_file().c_str());
        ASSERT_TRUE(loaded.settings) << loaded.error;
        EXPECT_TRUE(password_matches(secret, loaded.settings->login_password));
    }
}

// The limits sit one step beyond what the login form accepts: nine characters pass as a user name
// and ten do not, ten pass as a password and eleven do not. Blanks are refused because the form
// would split the name into two entries. Status 1 means an entry was refused, 2 that the input
// ended before both lines were there.
TEST_F(LoginTool, RefusesWhatTheLoginCannotTakeAndKeepsTheOldLogin) {
    ASSERT_TRUE(exited_with(run_passwd(dir, "jail\nopen\n").status, 0));
    const std::string before = read_file(settings_file());
    struct {
        const char* what;
        std::string input;
        int status;
    } cases[] = {
        {"empty user name", "\nopen\n", 1},
        {"user name of ten characters", "abcdefghij\nopen\n", 1},
        {"user name with a blank", "ja il\nopen\n", 1},
        {"user name with a tab", "ja\til\nopen\n", 1},
        {"empty password", "jail\n\n", 1},
        {"password of eleven characters", "jail\n0123456789a\n", 1},
        {"password with a carriage return", "jail\nop\ren\n", 1},
        {"password line ending in CR LF", "jail\nopen\r\n", 1},
        {"no password line", "jail\n", 2},
        {"no input at all", "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = run_passwd(dir, c.input);
        EXPECT_TRUE(exited_with(r.status, c.status)) << r.status << " " << r.err;
        EXPECT_TRUE(r.err.starts_with("prisoner-record-passwd: ")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(read_file(settings_file()), before);
        std::vector<std::string> files;
        // The settings file must be the only entry left, so a refused run may not leave a
        // temporary file behind.
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            files.push_back(e.path().filename().string());
        }
        EXPECT_EQ(files, std::vector<std::string>{settings_file_name});
    }
}

// Help, version and usage errors end before anything is read, with a pipe
// on standard input that would otherwise set the login.
TEST_F(LoginTool, ArgumentsOtherThanNoneLeaveTheLoginAlone) {
    ASSERT_TRUE(exited_with(run_passwd(dir, "jail\nopen\n").status, 0));
    const std::string before = read_file(settings_file());
    // Kept to compare the inode number after each run: a file replaced by a new one with the same
    // text would pass the comparison of contents.
    struct stat old_file {};
    ASSERT_EQ(stat(settings_file().c_str(), &old_file), 0);
    struct {
        std::vector<std::string> args;
        int status;
        std::string out_start, err;
    } cases[] = {
        {{"--help"}, 0, "Usage: prisoner-record-passwd [--help | --version]\n", ""},
        {{"--version"}, 0, "prisoner-record-passwd 1.", ""},
        {{"--bogus"}, 2, "",
         "prisoner-record-passwd: unknown option '--bogus'; see 'prisoner-record-passwd --help'.\n"},
        {{"jail"}, 2, "",
         "prisoner-record-passwd: unexpected argument 'jail'; see 'prisoner-record-passwd --help'.\n"},
        {{"--help", "--version"}, 2, "",
         "prisoner-record-passwd: unexpected argument '--version'; see 'prisoner-record-passwd "
         "--help'.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> argv{PRISONER_PASSWD_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Had the tool read its input, the login would now be "eve", and the comparison with the
        // old text would fail.
        auto r = run_script(dir.path(), "eve\nshut\n", argv);
        EXPECT_TRUE(exited_with(r.status, c.status)) << r.status << " " << r.err;
        EXPECT_TRUE(r.out.starts_with(c.out_start)) << r.out;
        // Every string starts with an empty one, so the check above says nothing for the error
        // cases. This one demands that their standard output is really empty.
        EXPECT_EQ(r.out.empty(), c.out_start.empty()) << r.out;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(settings_file()), before);
        struct stat now {};
        ASSERT_EQ(stat(settings_file().c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, old_file.st_ino);  // not written anew either
    }
}

// Each line is typed only after its prompt has appeared. Keys sent earlier could be echoed by the
// terminal before the tool has switched echo off, and the search for "open" would then fail.
TEST_F(LoginTool, OnATerminalAsksTwiceWithoutEcho) {
    pty_session tool(dir.path(), {PRISONER_PASSWD_BIN});
    tool.wait_for_text("User name");
    tool.type("jail\r");
    tool.wait_for_text("Password");
    // The x is erased, so "opex", Backspace, "n" gives "open" and agrees with the second entry.
    // The login form, in contrast, takes Backspace as a password character.
    tool.type("opex\x7fn\r");  // Backspace erases here
    tool.wait_for_text("again");
    tool.type("open\r");
    EXPECT_TRUE(exited_with(tool.wait_exit(), 0));
    EXPECT_EQ(tool.screen().find("open"), std::string::npos) << tool.screen();
    auto loaded = load_settings(settings_file().c_str());
    ASSERT_TRUE(loaded.settings) << loaded.error;
    EXPECT_TRUE(password_matches("open", loaded.settings->login_password));
    termios mode = tool.terminal_mode();
    EXPECT_TRUE(mode.c_lflag & ECHO);
}

TEST_F(LoginTool, OnATerminalRefusesTwoDifferentPasswords) {
    pty_session tool(dir.path(), {PRISONER_PASSWD_BIN});
    tool.type("jail\r");
    tool.type("open\r");
    tool.type("opem\r");
    EXPECT_TRUE(exited_with(tool.wait_exit(), 1));
    EXPECT_NE(tool.screen().find("differ"), std::string::npos) << tool.screen();
    // The directory held no login before, so a mismatch must leave it without a settings file.
    EXPECT_FALSE(file_exists(settings_file()));
}

}  // namespace
