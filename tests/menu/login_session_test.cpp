// The login form and the login tool, as the operator meets them: on a
// terminal, and from scripts.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "author_mark.hpp"
#include "login.hpp"
#include "register_session.hpp"

namespace {

using namespace session;

// Tests join these texts and compare whole screens with EXPECT_EQ, so each blank and line break in
// them counts; a first screen, for instance, is form + user_prompt.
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
    // The string is taken by value, so the caller's keys stay as typed: "jail\r" gives "jail\n"
    // here while the test still sends the "\r".
    std::replace(keys.begin(), keys.end(), '\r', '\n');
    return keys;
}

// WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first; a program
// ended by a signal gives false for whatever code is expected.
bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The login tool run in `dir` with `args`, `input` on standard input.
script_result run_passwd_with(const scratch_dir& dir, std::vector<std::string> args, std::string_view input = "") {
    // The program's path goes in front as argv[0]: {"remove", "bob"} becomes the path, "remove",
    // "bob". An empty list leaves the path alone, which is the tool's mode without arguments.
    args.insert(args.begin(), PRISONER_PASSWD_BIN);
    return run_script(dir.path(), input, args);
}

// The login tool with no argument: it sets the login from `input`.
script_result run_passwd(const scratch_dir& dir, std::string_view input) { return run_passwd_with(dir, {}, input); }

// The names in a directory, in the order it lists them.
std::vector<std::string> files_in(const scratch_dir& dir) {
    std::vector<std::string> files;
    // The order is unspecified, which does no harm while callers compare with a list of one name.
    // A temporary file left behind would show up as a second element and fail them.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        files.push_back(e.path().filename().string());
    }
    return files;
}

class Login : public register_test {
protected:
    // Sets another login than the usual one.
    void set_login_to(const std::string& name, const std::string& secret) {
        // The tool reads one entry per line, so neither the name nor the secret may hold a line
        // break here.
        auto r = run_passwd(dir, name + "\n" + secret + "\n");
        // A failed ASSERT returns from this helper alone; the calling test is marked as failed but
        // runs on.
        ASSERT_TRUE(exited_with(r.status, 0)) << r.err;
    }
    // Starts the program; returns its first screen, up to the user name.
    std::string begin() {
        // Assigning a new session destroys the one before it, so a test may call begin() again
        // after the earlier program has ended.
        program = std::make_unique<pty_session>(dir.path());
        // Waiting comes before take(), since a screen taken while the program still writes could
        // lack its prompt.
        program->wait_for_input();
        return program->take();
    }
    // One attempt from the user name prompt: the screen after the password.
    std::string attempt(const std::string& name_keys, const std::string& password_keys) {
        // The name's half of the attempt is checked here and the password's half is left to the
        // caller. EXPECT is used because an ASSERT cannot stand in a function that returns a
        // value. For "jail\r" the screen must be "jail\n" and then the password prompt.
        EXPECT_EQ(answer(name_keys), echoed(name_keys) + password_prompt);
        return answer(password_keys);
    }
    std::string settings_file() const { return dir.file(settings_file_name); }
};

TEST_F(Login, RightEntriesOpenTheMenuWithoutEchoingThePassword) {
    EXPECT_EQ(begin(), form + user_prompt);
    // One star stands for each of the four letters, and Enter adds none. The welcome follows the
    // stars directly and then waits for a key.
    EXPECT_EQ(attempt("jail\r", "open\r"), "****" + welcome);
    // The banner belongs to the first menu after a login; later returns to the menu are expected
    // as clear and menu alone.
    EXPECT_EQ(answer("k"), std::string(clear) + std::string(main_banner) + std::string(menu));
    leave();
}

TEST_F(Login, FourFailuresOfAnyKindLockTheOperatorOut) {
    begin();
    struct {
        const char* what;
        // The stars are what the password entry shows: four for "opem", none for a lone Enter.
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
        // The first three failures lead back to the form after a key. The fourth does not, so its
        // key is left to the check after the loop.
        if (i + 1 < std::size(failures)) {
            EXPECT_EQ(answer("k"), form + user_prompt);
        }
    }
    // Two keys are needed from here: one leaves the failure text and brings the lock-out text, the
    // next one ends the program.
    EXPECT_EQ(answer("k"), lock_out);
    int status = answer_last("k");
    // A lock-out is an orderly end with status 0, so a script cannot tell it from a normal exit by
    // the status.
    EXPECT_TRUE(exited_with(status, 0));
    EXPECT_TRUE(program->screen().ends_with(lock_out + std::string(clear)));
    EXPECT_EQ(program->screen().find(std::string(menu)), std::string::npos);
    // The terminal keeps its mode after the program has gone. Password entry hides the typed keys,
    // so echo and line mode must both be back on, or the operator's shell would be left without
    // them.
    termios mode = program->terminal_mode();
    EXPECT_TRUE(mode.c_lflag & ECHO);
    EXPECT_TRUE(mode.c_lflag & ICANON);
}

// A near miss fails, then the right entries log in, in one session each.
TEST_F(Login, NearMissesFailAndTheRightEntriesPass) {
    // The keys are sent exactly as given, with "\r" where Enter is pressed; stars is the echo
    // expected for the password keys.
    struct entry {
        std::string name, keys, stars;
    };
    struct {
        const char* what;
        std::string login_user, login_password;
        // Both entries are typed in the same session, the near miss first. In the case of ten keys
        // both passwords are ten long and carry no "\r"; in the case of a password holding "\x7f",
        // that byte counts as a character and earns a star, so "op\x7fn" shows four stars and
        // "opn" three.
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The login is set before the program starts, so the session that follows meets the case's
        // own name and password.
        set_login_to(c.login_user, c.login_password);
        begin();
        EXPECT_EQ(attempt(c.near_miss.name, c.near_miss.keys), c.near_miss.stars + failed);
        // One failure is short of the lock-out, so a key brings the whole form back and the right
        // entries can follow.
        EXPECT_EQ(answer("k"), form + user_prompt);
        EXPECT_EQ(attempt(c.right.name, c.right.keys), c.right.stars + welcome);
        // This key leaves the welcome's pause, so that leave() starts from the main menu.
        answer("k");
        leave();
    }
}

TEST_F(Login, SecondWordOfTheUserNameIsTheNextEntry) {
    begin();
    // The name ends at the blank: "nobody" is tried and fails, while "jail" stays unread in the
    // input. The terminal still echoes the whole line, which is what attempt() checks.
    EXPECT_EQ(attempt("nobody jail\r", "open\r"), "****" + failed);
    // The next attempt takes "jail" without waiting and asks the password.
    EXPECT_EQ(answer("k"), form + user_prompt + password_prompt);
    // Only the password is typed this time. It succeeds because the name "jail" came from the rest
    // of the earlier line.
    EXPECT_EQ(answer("open\r"), "****" + welcome);
    answer("k");
    leave();
}

TEST_F(Login, SecondWordAfterASuccessIsTheFirstMenuEntry) {
    begin();
    // Here the first word logs in, so the unread "7" outlasts the login and waits for the menu to
    // read it.
    EXPECT_EQ(attempt("jail 7\r", "open\r"), "****" + welcome);
    // The menu takes "7" as its choice without a key being typed for it, so the refusal comes
    // straight after the menu. No "7" shows between them, as it was echoed earlier with the name's
    // line.
    EXPECT_EQ(answer("k"), std::string(clear) + std::string(main_banner) + std::string(menu) +
                               wrong_choice);
    EXPECT_EQ(answer("k"), std::string(clear) + std::string(menu));
    leave();
}

TEST_F(Login, ProgramWithoutUsableSettingsRefusesToStart) {
    // The valid text is kept before the file is first removed. It serves the cases where the mode
    // alone is at fault, and it is put back at the end.
    const std::string good = read_file(settings_file());
    struct {
        const char* what;
        // When this is false, no file is written and the text and mode of the case go unused.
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
        // Removing the file first keeps the text and mode of the previous case out of this one.
        std::filesystem::remove(settings_file());
        if (c.present) write_file(settings_file(), c.text, c.mode);
        // The same input logs in and leaves at the end of this test, so a refusal here can come
        // from the settings alone.
        script_result r = run_script(dir.path(), "jail\nopen\nk6\nk");
        EXPECT_TRUE(exited_with(r.status, 1)) << r.status;
        EXPECT_EQ(r.out, "");  // not even the login form
        // The checks from here describe one line for the operator: it begins with the program's
        // name, names both the settings file and the tool that writes it, and ends in a full stop.
        // The count of line breaks rules out a second message.
        EXPECT_TRUE(r.err.starts_with("prisoner-record: ")) << r.err;
        EXPECT_NE(r.err.find(settings_file_name), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(passwd_tool_name), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.ends_with(".\n")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // The same register with its settings put right logs in.
    write_file(settings_file(), good);
    script_result r = run_script(dir.path(), "jail\nopen\nk6\nk");
    EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    EXPECT_NE(r.out.find(welcome), std::string::npos);
}

// The program takes no arguments: whatever it is given, it starts as always.
TEST_F(Login, ProgramIgnoresItsArguments) {
    // An argument list given to run_script starts with the program itself, so "--help" is its
    // first real argument.
    script_result r = run_script(dir.path(), "jail\nopen\nk6\nk", {PRISONER_RECORD_BIN, "--help"});
    EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    EXPECT_TRUE(r.out.starts_with(form + user_prompt)) << r.out;
    EXPECT_NE(r.out.find(welcome), std::string::npos);
    EXPECT_EQ(r.err, "");
}

TEST_F(Login, SettingsHoldAHashOnly) {
    std::string text = read_file(settings_file());
    // "$y$" is the prefix of a yescrypt hash in the crypt format; the check stops there because
    // the salt and hash differ from run to run.
    EXPECT_TRUE(text.starts_with("login_user=jail\nlogin_password=$y$")) << text;
    EXPECT_EQ(text.find(password), std::string::npos) << text;
    // Two line breaks mean the name and the password are the whole file, so a lone supervisor is
    // stored without any line for a role.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_EQ(file_mode(settings_file()), 0600);
}

// A login of one operator is read as it is and never written anew, however
// the session goes and whatever the login tool lists.
TEST_F(Login, ALoginOfOneOperatorIsReadAndLeftByteForByte) {
    const std::string before = read_file(settings_file());
    // The inode and the time of change are noted as well as the bytes. A file replaced by a copy
    // has another inode, and one rewritten in place has another time, though the text could be
    // equal in both cases.
    struct stat old_file {};
    ASSERT_EQ(stat(settings_file().c_str(), &old_file), 0);
    start();
    add_record("A1", sample_fields("Ann"));
    leave();
    auto listed = run_script(dir.path(), "", {PRISONER_PASSWD_BIN, "list"});
    EXPECT_TRUE(exited_with(listed.status, 0)) << listed.err;
    // The name is padded to eleven columns, so "jail" is followed by seven blanks and "bob", in
    // the longer list further down, by eight.
    EXPECT_EQ(listed.out, "jail       supervisor\n");
    EXPECT_EQ(read_file(settings_file()), before);
    struct stat now {};
    ASSERT_EQ(stat(settings_file().c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, old_file.st_ino);
    EXPECT_EQ(now.st_mtim.tv_nsec, old_file.st_mtim.tv_nsec);
    EXPECT_EQ(now.st_mtim.tv_sec, old_file.st_mtim.tv_sec);
}

// ---------------------------------------------------------------------------
// Several operators

struct an_operator {
    // Plain pointers to literals keep the type usable for the constexpr operators below.
    const char* name;
    // Each password below has four characters. log_in_as() relies on it by expecting four stars,
    // and so does the deletion gate, which is given four keys without Enter.
    const char* password;
    operator_role role;
};
// One of each role, and a second supervisor after them.
constexpr an_operator jail{"jail", "open", operator_role::supervisor};
constexpr an_operator bob{"bob", "clrk", operator_role::clerk};
constexpr an_operator eve{"eve", "view", operator_role::viewer};
constexpr an_operator ann{"ann", "anne", operator_role::supervisor};

// A refusal is expected right after the echo of the menu choice, so these texts begin with their
// own line break.
const std::string may_not_add = "\nTHIS OPERATOR MAY NOT ADD RECORDS...";
const std::string may_not_edit = "\nTHIS OPERATOR MAY NOT EDIT RECORDS...";
const std::string may_not_delete = "\nTHIS OPERATOR MAY NOT DELETE RECORDS...";

class Operators : public Login {
protected:
    // The four operators, hashed at the lowest cost, in place of the login
    // tool's one.
    void SetUp() override {
        // This override does not call the base SetUp, so the settings hold these four alone, in
        // this order.
        operator_list office;
        for (const an_operator& o : {jail, bob, eve, ann}) {
            office.push_back({o.name, register_image::quick_password_hash(o.password), o.role});
        }
        // The result is empty on success and otherwise holds the error. Within this function the
        // name hides the screen text of the same name above.
        auto failed = store_operators(office, settings_file().c_str());
        ASSERT_FALSE(failed) << *failed;
    }
    // Starts the program and logs the operator in; the screen after the
    // welcome's key pause.
    std::string log_in_as(const an_operator& o) {
        begin();
        // The mismatch is not fatal: a login that fails is reported here, and the test goes on
        // with whatever screen comes next.
        EXPECT_EQ(attempt(std::string(o.name) + "\r", std::string(o.password) + "\r"), "****" + welcome);
        return answer("k");
    }
    // From the main menu through the deletion gate with the keys.
    std::string open_delete_menu(const std::string& keys) {
        // The screen of the gate itself is dropped; the caller gets what follows the password
        // keys, which need no Enter.
        answer("5\r");
        return answer(keys);
    }
};

TEST_F(Operators, EachPasswordLetsOnlyItsOwnOperatorInAndFourFailuresLockOut) {
    begin();
    // Every other operator's password, and one of a name no operator has.
    const std::pair<std::string, std::string> wrong[] = {
        {"bob\r", "open\r"}, {"jail\r", "clrk\r"}, {"eve\r", "anne\r"}, {"nobody\r", "view\r"}};
    // The four failures use four different names, so reaching the lock-out shows that attempts are
    // counted for the session and not for one name.
    for (std::size_t i = 0; i < std::size(wrong); ++i) {
        EXPECT_EQ(attempt(wrong[i].first, wrong[i].second), "****" + failed);
        if (i + 1 < std::size(wrong)) {
            EXPECT_EQ(answer("k"), form + user_prompt);
        }
    }
    EXPECT_EQ(answer("k"), lock_out);
    EXPECT_TRUE(exited_with(answer_last("k"), 0));
    EXPECT_EQ(program->screen().find(std::string(menu)), std::string::npos);

    // Each operator's own, and the menu drawn as it always is, whatever
    // the role.
    for (const an_operator& o : {jail, bob, eve, ann}) {
        SCOPED_TRACE(o.name);
        // Each login starts a fresh program, so the lock-out above does not carry over to the
        // session that follows it.
        EXPECT_EQ(log_in_as(o), std::string(clear) + std::string(main_banner) + std::string(menu));
        leave();
    }
}

TEST_F(Operators, AViewerSearchesButIsRefusedAddEditAndDeleteWithNothingAskedOrTouched) {
    plant(record_bytes("A1", sample_fields("Ann")));
    struct stat planted {};
    // An ASSERT, because the comparison at the end means nothing without a first stat of the
    // planted file.
    ASSERT_EQ(stat(records_file().c_str(), &planted), 0);
    log_in_as(eve);
    const std::pair<std::string, std::string> refused[] = {
        {"1", may_not_add}, {"3", may_not_edit}, {"5", may_not_delete}};
    for (const auto& [choice, refusal] : refused) {
        SCOPED_TRACE(choice);
        // The screen is the echoed choice and the refusal with nothing between them, which shows
        // that no question was asked first.
        EXPECT_EQ(answer(choice + "\r"), choice + "\n" + refusal);
        EXPECT_EQ(answer("k"), std::string(clear) + std::string(menu));
    }
    answer("2\r");
    // The name typed need not match: the record belongs to Ann, and "A1" is what finds it.
    answer("anybody\r");
    EXPECT_NE(answer("A1\r").find(listing(sample_fields("Ann"))), std::string::npos);
    answer("\r");
    EXPECT_EQ(answer("k"), std::string(clear) + std::string(menu));
    leave();
    struct stat now {};
    ASSERT_EQ(stat(records_file().c_str(), &now), 0);
    // Equal bytes alone would not reveal a rewrite with the same contents, so the inode and time
    // are compared too.
    EXPECT_EQ(now.st_ino, planted.st_ino);
    EXPECT_EQ(now.st_mtim.tv_nsec, planted.st_mtim.tv_nsec);
    EXPECT_EQ(stored(), record_bytes("A1", sample_fields("Ann")));
}

TEST_F(Operators, AClerkAddsAndEditsButIsRefusedDeletion) {
    log_in_as(bob);
    add_record("N1", sample_fields("Nora"));
    EXPECT_EQ(answer("3\r"), "3\n" + std::string(clear) +
                                 "\n\n\t\t*******************************\n"
                                 "\t\t* WELCOME TO THE EDITING MENU *"
                                 "\n\t\t*******************************\n\n"
                                 "\n\tENTER THE PRISONER NAME TO BE EDITED:");
    // The answers are a name, the record "N1", field 1, its new value "Nell", and "n" to stop
    // editing. As with the search, the name typed here is not the one in the record.
    answer("name\r");
    answer("N1\r");
    answer("1\r");
    answer("Nell\r");
    answer("n\r");
    EXPECT_EQ(answer("k"), std::string(clear) + std::string(menu));
    // These are the fields of a record added as Nell from the start, so the comparison also shows
    // that the edit left the other fields as they were.
    fields edited = sample_fields("Nell");
    EXPECT_EQ(stored(), record_bytes("N1", edited));
    EXPECT_EQ(answer("5\r"), "5\n" + may_not_delete);
    EXPECT_EQ(answer("k"), std::string(clear) + std::string(menu));
    // The record is read again after the refusal, since the message by itself would not prove that
    // nothing was deleted.
    EXPECT_EQ(stored(), record_bytes("N1", edited));
    leave();
}

// The deletion's password is the logged-in operator's own: another
// supervisor's ends the program, as a wrong password always has.
TEST_F(Operators, ASupervisorsDeletionGateTakesTheirOwnPasswordOnly) {
    plant(record_bytes("A1", sample_fields("Ann")));
    log_in_as(ann);
    answer("5\r");
    // "OPEN" is jail's password in capitals. The gate ignores the case of letters, as "AnNe" shows
    // below, so this would pass if any supervisor's password were taken. The fourth key ends the
    // entry and, being wrong, the program.
    EXPECT_TRUE(exited_with(answer_last("OPEN"), 0));
    EXPECT_TRUE(program->screen().ends_with("****\nSorry!Invalid password\n")) << program->screen();
    // The wrong password ended the session, so a new one has to be started before the right
    // password can be tried.
    log_in_as(ann);
    EXPECT_EQ(open_delete_menu("AnNe"), "****\n\t\t*ACCESS GRANTED*\n\n\n\tENTER THE NAME OF PRISONER TO BE DELETED:");
    answer("name\r");
    EXPECT_EQ(answer("A1\r"), "A1\n\nDELETED SUCCESFULLY...");
    // The planted record was the only one, so deleting it leaves the file empty.
    EXPECT_EQ(stored(), "");
}

// While an operator is logged in, the register directory names them for
// the history; before the login and after the session, nothing does.
TEST_F(Operators, TheSessionNamesItsOperatorWhileItRuns) {
    const std::string mark = dir.file(author_file_name);
    begin();
    // The form is on the screen but nobody has logged in yet, so there must be no name to find.
    EXPECT_FALSE(file_exists(mark));
    attempt("bob\r", "clrk\r");
    answer("k");
    // Read once the menu is up. The file holds the line with its line break, while author_text()
    // below gives the same words without one.
    EXPECT_EQ(read_file(mark), "operator bob\n");
    EXPECT_EQ(file_mode(mark), 0600);
    EXPECT_EQ(author_text(current_author(mark.c_str())), "operator bob");
    leave();
    EXPECT_FALSE(file_exists(mark));
}

// ---------------------------------------------------------------------------
// The login tool

class LoginTool : public testing::Test {
protected:
    std::string settings_file() const { return dir.file(settings_file_name); }
    // The test framework builds a new fixture for each test, so each starts in a directory of its
    // own with no settings in it. The checks that no login was created depend on that.
    scratch_dir dir;
};

TEST_F(LoginTool, ScriptedModeReadsTwoLinesAndAsksNothing) {
    // The first two lines are the name and the password; the third is there to show that further
    // input is no error.
    auto r = run_passwd(dir, "jail\nopen\nignored\n");
    EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find(':'), std::string::npos) << r.out;  // no prompt
    EXPECT_EQ(r.out.find(password), std::string::npos) << r.out;
    auto loaded = load_settings(settings_file().c_str());
    ASSERT_TRUE(loaded.settings) << loaded.error;
    EXPECT_EQ(loaded.settings->login_user, "jail");
    // The file holds a hash, so a password can be checked by matching it but not by comparing
    // text.
    EXPECT_TRUE(password_matches("open", loaded.settings->login_password));
}

TEST_F(LoginTool, WarnsWhenThePasswordCannotOpenTheDeleteMenu) {
    // One is a character short of the four that the deletion gate takes, the other one too long.
    // Both are valid for the login, so the tool warns, exits with 0 and stores them all the same.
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

TEST_F(LoginTool, RefusesWhatTheLoginCannotTakeAndKeepsTheOldLogin) {
    // A login must exist first, or there would be no old one to keep.
    ASSERT_TRUE(exited_with(run_passwd(dir, "jail\nopen\n").status, 0));
    const std::string before = read_file(settings_file());
    struct {
        const char* what;
        std::string input;
        // Status 1 means the entries were read and refused, 2 that the input ended before both
        // were there. The lengths lie one past the limits of nine for a name and ten for a
        // password. A line ending in CR LF leaves the carriage return in the password, so it is
        // refused like one in the middle.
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
        // The settings file must be the sole entry in the directory, so a refusal may not leave a
        // half-written file beside it.
        EXPECT_EQ(files_in(dir), std::vector<std::string>{settings_file_name});
    }
}

// Help, version and usage errors end before anything is read, with a pipe
// on standard input that would otherwise set the login.
TEST_F(LoginTool, ArgumentsOtherThanNoneLeaveTheLoginAlone) {
    ASSERT_TRUE(exited_with(run_passwd(dir, "jail\nopen\n").status, 0));
    const std::string before = read_file(settings_file());
    struct stat old_file {};
    ASSERT_EQ(stat(settings_file().c_str(), &old_file), 0);
    struct {
        std::vector<std::string> args;
        int status;
        // The output is given by its beginning alone, as the rest of the help and version texts
        // may change; the error text is compared whole.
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
        // These two lines would make a valid login for eve, so settings that stay the same show
        // that the input was not acted on.
        auto r = run_script(dir.path(), "eve\nshut\n", argv);
        EXPECT_TRUE(exited_with(r.status, c.status)) << r.status << " " << r.err;
        EXPECT_TRUE(r.out.starts_with(c.out_start)) << r.out;
        // An empty out_start matches any output, so this line demands silence for the usage errors
        // and some output for the other cases.
        EXPECT_EQ(r.out.empty(), c.out_start.empty()) << r.out;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(settings_file()), before);
        struct stat now {};
        ASSERT_EQ(stat(settings_file().c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, old_file.st_ino);  // not written anew either
    }
}

TEST_F(LoginTool, OnATerminalAsksTwiceWithoutEcho) {
    pty_session tool(dir.path(), {PRISONER_PASSWD_BIN});
    // Waiting for each prompt keeps the keys from arriving before the tool has set up the
    // terminal, when they could still be echoed.
    tool.wait_for_text("User name");
    tool.type("jail\r");
    tool.wait_for_text("Password");
    // The "x" is taken back, leaving "open", which must equal the second entry. The login form
    // differs: there Backspace is a character of the password.
    tool.type("opex\x7fn\r");  // Backspace erases here
    tool.wait_for_text("again");
    tool.type("open\r");
    EXPECT_TRUE(exited_with(tool.wait_exit(), 0));
    // An echo of the second entry would put "open" on the screen.
    EXPECT_EQ(tool.screen().find("open"), std::string::npos) << tool.screen();
    auto loaded = load_settings(settings_file().c_str());
    ASSERT_TRUE(loaded.settings) << loaded.error;
    EXPECT_TRUE(password_matches("open", loaded.settings->login_password));
    termios mode = tool.terminal_mode();
    EXPECT_TRUE(mode.c_lflag & ECHO);
}

// The operators of a login, "name role" each.
std::vector<std::string> roster(const std::string& file) {
    std::vector<std::string> names;
    // The loaded result is a temporary, and it lives through the loop because operators is a data
    // member of it. A function returning a reference to the list would not keep it alive.
    for (const credentials& c : load_settings(file.c_str()).operators) {
        names.push_back(c.login_user + " " + std::string(role_name(c.role)));
    }
    return names;
}

TEST_F(LoginTool, CommandsAddChangeAndRemoveOneOperatorAtATime) {
    ASSERT_TRUE(exited_with(run_passwd(dir, "jail\nopen\n").status, 0));
    const std::string one_operator = read_file(settings_file());
    // The steps build on each other, so their order matters: each list of operators is the state
    // after that step and the start of the next. They also cover both ways to write the role,
    // "--role clerk" after the name and "--role=viewer" before it, and a change to the role
    // already held, which succeeds and says so.
    struct {
        std::vector<std::string> args;
        std::string input, said;
        std::vector<std::string> operators;
    } steps[] = {
        {{"add", "bob", "--role", "clerk"}, "clrk\n", "The operator bob is added to login.conf as a clerk.\n",
         {"jail supervisor", "bob clerk"}},
        {{"add", "--role=viewer", "eve"}, "view\n", "The operator eve is added to login.conf as a viewer.\n",
         {"jail supervisor", "bob clerk", "eve viewer"}},
        {{"role", "bob", "supervisor"}, "", "The operator bob is now a supervisor in login.conf.\n",
         {"jail supervisor", "bob supervisor", "eve viewer"}},
        {{"password", "eve"}, "seen\n", "The password of eve is set in login.conf.\n",
         {"jail supervisor", "bob supervisor", "eve viewer"}},
        {{"list"}, "", "jail       supervisor\nbob        supervisor\neve        viewer\n",
         {"jail supervisor", "bob supervisor", "eve viewer"}},
        {{"remove", "bob"}, "", "The operator bob is removed from login.conf.\n", {"jail supervisor", "eve viewer"}},
        {{"role", "eve", "viewer"}, "", "eve is already a viewer; login.conf is left as it is.\n",
         {"jail supervisor", "eve viewer"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.args.front());
        auto r = run_passwd_with(dir, step.args, step.input);
        EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
        EXPECT_EQ(r.out, step.said);
        EXPECT_EQ(r.err, "");
        // The roster holds names and roles, so it cannot show the step that changes a password;
        // that one is checked after the loop.
        EXPECT_EQ(roster(settings_file()), step.operators);
        EXPECT_EQ(file_mode(settings_file()), 0600);
    }
    auto loaded = load_settings(settings_file().c_str());
    ASSERT_EQ(loaded.operators.size(), 2u);
    // With bob removed, eve has moved up to the second place, and the password must be the later
    // "seen", not the "view" she was added with.
    EXPECT_TRUE(password_matches("seen", loaded.operators[1].login_password));
    EXPECT_EQ(read_file(settings_file()).find("seen"), std::string::npos);
    // Back to one supervisor: the login of one operator, byte for byte as
    // the login tool first wrote it.
    ASSERT_TRUE(exited_with(run_passwd_with(dir, {"remove", "eve"}).status, 0));
    // The text includes jail's salted hash. Equal bytes therefore show that it was carried through
    // all the steps, as hashing the password again would give another text.
    EXPECT_EQ(read_file(settings_file()), one_operator);
}

// Each refusal and usage error leaves login.conf byte for byte, and no
// other file.
TEST_F(LoginTool, CommandsRefusedLeaveTheLoginAsItWas) {
    ASSERT_TRUE(exited_with(run_passwd(dir, "jail\nopen\n").status, 0));
    // With jail as the one supervisor and bob as a clerk, the cases can try to remove or demote
    // the last supervisor while another operator remains.
    ASSERT_TRUE(exited_with(run_passwd_with(dir, {"add", "bob", "--role", "clerk"}, "clrk\n").status, 0));
    const std::string before = read_file(settings_file());
    struct {
        std::vector<std::string> args;
        std::string input;
        // Status 1 is a request that this login or its limits do not allow; 2 is a command written
        // wrongly or input that ended too early.
        int status;
        std::string says;
    } cases[] = {
        {{"remove", "jail"}, "", 1, "jail is the last supervisor, who cannot be removed"},
        {{"role", "jail", "clerk"}, "", 1, "jail is the last supervisor, who cannot be given another role"},
        {{"add", "bob", "--role", "viewer"}, "bob2\n", 1, "there is already an operator bob"},
        {{"remove", "nobody"}, "", 1, "there is no operator nobody in login.conf"},
        {{"password", "nobody"}, "pass\n", 1, "there is no operator nobody"},
        {{"add", "ab cd", "--role", "clerk"}, "pass\n", 1, "the user name holds a blank"},
        {{"add", "abcdefghij", "--role", "clerk"}, "pass\n", 1, "the user name is longer than 9 characters"},
        {{"password", "bob"}, "0123456789a\n", 1, "the password is longer than 10 characters"},
        {{}, "eve\nshut\n", 1, "login.conf holds several operators; set one's password with"},
        {{"add", "eve", "--role", "clerk"}, "", 2, "input ended before the password was given"},
        {{"add", "eve"}, "view\n", 2, "add needs the operator's role"},
        {{"add", "--role", "clerk"}, "view\n", 2, "add needs the operator's name"},
        {{"add", "eve", "--role"}, "view\n", 2, "--role needs a role"},
        {{"add", "eve", "--role", "boss"}, "view\n", 2, "'boss' is no role"},
        {{"role", "bob"}, "", 2, "role needs the operator's name and a role"},
        {{"remove"}, "", 2, "remove needs the operator's name"},
        {{"remove", "bob", "eve"}, "", 2, "unexpected argument 'eve'"},
        {{"list", "--all"}, "", 2, "unknown option '--all'"},
        {{"delete", "bob"}, "", 2, "unexpected argument 'delete'"},
    };
    for (const auto& c : cases) {
        // The case without arguments has no front(), and calling it on an empty list is undefined,
        // so emptiness is tested first.
        SCOPED_TRACE(c.args.empty() ? "no argument" : c.args.front() + " " + c.says);
        auto r = run_passwd_with(dir, c.args, c.input);
        EXPECT_TRUE(exited_with(r.status, c.status)) << r.status << " " << r.err;
        EXPECT_TRUE(r.err.starts_with("prisoner-record-passwd: ")) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Status 2 covers two kinds of error, and just the wrongly written commands point to the
        // help. Adding eve with no input also ends in 2, but its message begins "input ended", so
        // this is false for it.
        const bool usage_error = c.status == 2 && !c.says.starts_with("input ended");
        // Comparing the two truth values checks both directions: the hint must be there for a
        // usage error and absent otherwise.
        EXPECT_EQ(r.err.find("see 'prisoner-record-passwd --help'") != std::string::npos, usage_error) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(settings_file()), before);
        EXPECT_EQ(files_in(dir), std::vector<std::string>{settings_file_name});
    }
    // With no login at all, the first operator added must be a supervisor.
    std::filesystem::remove(settings_file());
    auto first = run_passwd_with(dir, {"add", "eve", "--role", "viewer"}, "view\n");
    EXPECT_TRUE(exited_with(first.status, 1)) << first.err;
    // The refusal must come before anything is written, or a login without a supervisor would
    // remain.
    EXPECT_FALSE(file_exists(settings_file()));
    EXPECT_TRUE(exited_with(run_passwd_with(dir, {"list"}).status, 1));
    // The same name and password are accepted once the role is supervisor, so the role was the
    // reason for the refusal.
    ASSERT_TRUE(exited_with(run_passwd_with(dir, {"add", "eve", "--role", "supervisor"}, "view\n").status, 0));
    EXPECT_EQ(roster(settings_file()), std::vector<std::string>{"eve supervisor"});
}

TEST_F(LoginTool, HelpDocumentsEveryCommand) {
    auto r = run_passwd_with(dir, {"--help"});
    EXPECT_TRUE(exited_with(r.status, 0));
    for (const char* usage : {"add NAME --role viewer|clerk|supervisor", "remove NAME", "role NAME viewer|clerk|supervisor",
                              "password NAME", "list"}) {
        // The line break at the end makes each usage fill its line to the end; without it, "list"
        // would also match a longer word.
        EXPECT_NE(r.out.find(std::string("prisoner-record-passwd ") + usage + "\n"), std::string::npos) << usage;
    }
    // Help wins over the missing name and role, which would otherwise be a usage error for add.
    EXPECT_EQ(run_passwd_with(dir, {"add", "--help"}).out, r.out);
    EXPECT_FALSE(file_exists(settings_file()));
}

TEST_F(LoginTool, AddOnATerminalAsksTheNewPasswordTwiceWithoutEcho) {
    ASSERT_TRUE(exited_with(run_passwd(dir, "jail\nopen\n").status, 0));
    pty_session tool(dir.path(), {PRISONER_PASSWD_BIN, "add", "eve", "--role", "viewer"});
    tool.wait_for_text("Password for eve");
    tool.type("view\r");
    tool.wait_for_text("again");
    tool.type("view\r");
    EXPECT_TRUE(exited_with(tool.wait_exit(), 0));
    // The line break matters: "view" alone is also the start of "viewer", the role the tool names
    // when it confirms the new operator.
    EXPECT_EQ(tool.screen().find("view\n"), std::string::npos) << tool.screen();
    auto loaded = load_settings(settings_file().c_str());
    // The size is asserted before the second operator is used, as an index past the end would be
    // undefined.
    ASSERT_EQ(loaded.operators.size(), 2u);
    EXPECT_TRUE(password_matches("view", loaded.operators[1].login_password));
}

TEST_F(LoginTool, OnATerminalRefusesTwoDifferentPasswords) {
    pty_session tool(dir.path(), {PRISONER_PASSWD_BIN});
    // Nothing about echo is checked here, so the keys are typed without waiting for the prompts.
    // The two passwords differ in their last letter alone.
    tool.type("jail\r");
    tool.type("open\r");
    tool.type("opem\r");
    EXPECT_TRUE(exited_with(tool.wait_exit(), 1));
    EXPECT_NE(tool.screen().find("differ"), std::string::npos) << tool.screen();
    // There was no login before, so no file at all shows that the mismatch stopped the tool before
    // it stored anything.
    EXPECT_FALSE(file_exists(settings_file()));
}

}  // namespace
