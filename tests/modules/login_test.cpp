// The credential settings: their text, the password hash, the deletion
// gate's case-blind check, and how login.conf is written and trusted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "login.hpp"
#include "failing_calls.hpp"
#include "file_call_log.hpp"
#include "record.hpp"
#include "register_image.hpp"
#include "scratch_dir.hpp"
#include "storage.hpp"

namespace {

namespace fs = std::filesystem;

// One hash of "abcd", made once: hashing is slow on purpose.
const std::string& abcd_hash() {
    // Made at the first call and shared by the later ones. A failed hashing gives an empty string,
    // which the settings table asserts against before it builds its rows.
    static const std::string hash = hash_password("abcd").value_or("");
    return hash;
}

// The exact two-line text for a login of one. It serves both as input for loading and as the
// expected result of storing.
std::string settings_of(const std::string& user, const std::string& hash) {
    return "login_user=" + user + "\nlogin_password=" + hash + "\n";
}

// ---------------------------------------------------------------------------
// The settings text

TEST(ParseSettings, TableOfTexts) {
    const std::string hash = abcd_hash();
    ASSERT_FALSE(hash.empty());
    const std::string user_line = "login_user=abcd\n";
    const std::string hash_line = "login_password=" + hash + "\n";
    std::string with_nul = user_line + hash_line;
    // "login_user=" takes indexes 0 to 10, so index 12 is the b of abcd and the name becomes a,
    // NUL, c, d.
    with_nul[12] = '\0';
    // The rows about parameters cut the hash with find('$', 3). The search starts behind "$y$" and
    // stops at the '$' that ends the parameters, so the salt and the digest stay as they were and
    // just the cost part is swapped.
    struct {
        const char* what;
        std::string text;
        bool accepted;
    } cases[] = {
        {"the two lines", user_line + hash_line, true},
        {"password line first", hash_line + user_line, true},
        {"no newline at the end", user_line + hash_line.substr(0, hash_line.size() - 1), true},
        {"blank lines and comments", "# set by the tool\n\n" + user_line + "\n" + hash_line + "#\n", true},
        {"nine-letter user name", "login_user=abcdefghi\n" + hash_line, true},

        {"empty text", "", false},
        {"only the user", user_line, false},
        {"only the password", hash_line, false},
        {"user twice", user_line + user_line + hash_line, false},
        {"password twice", user_line + hash_line + hash_line, false},
        {"unknown setting", user_line + hash_line + "login_shell=sh\n", false},
        {"line without =", user_line + hash_line + "login_user\n", false},
        {"blank before the key", " " + user_line + hash_line, false},
        {"blank before =", "login_user =abcd\n" + hash_line, false},
        {"key in upper case", "LOGIN_USER=abcd\n" + hash_line, false},
        {"CRLF line ends", "login_user=abcd\r\nlogin_password=" + hash + "\r\n", false},
        {"NUL inside the user name", with_nul, false},
        {"empty user name", "login_user=\n" + hash_line, false},
        {"ten-letter user name", "login_user=abcdefghij\n" + hash_line, false},
        {"user name with a blank", "login_user=ab cd\n" + hash_line, false},
        {"user name with a tab", "login_user=ab\tcd\n" + hash_line, false},
        {"very long user line", "login_user=" + std::string(5000, 'a') + "\n" + hash_line, false},
        {"very long odd line", user_line + hash_line + std::string(5000, 'x') + "\n", false},

        {"clear-text password", user_line + "login_password=abcd\n", false},
        {"empty password", user_line + "login_password=\n", false},
        {"old DES hash", user_line + "login_password=abmF1QH4PEr.E\n", false},
        {"MD5 hash", user_line + "login_password=$1$saltsalt$2vLCSmCYpHRHaVFO3m5Rf.\n", false},
        {"hash cut short", user_line + "login_password=" + hash.substr(0, hash.size() - 1) + "\n", false},
        {"hash with a character added", user_line + "login_password=" + hash + "A\n", false},
        {"hash with a blank after it", user_line + "login_password=" + hash + " \n", false},
        {"hash with a foreign character", user_line + "login_password=" + hash.substr(0, hash.size() - 1) + "*\n", false},
        {"hash without parameters", user_line + "login_password=$y$$" + hash.substr(hash.rfind('$') + 1) + "\n", false},
        {"hash with parameters the library refuses",
         user_line + "login_password=$y$zzzzzz" + hash.substr(hash.find('$', 3)) + "\n", false},
        // The cost stands in the hash: one asking for a gigabyte per check
        // is refused before it is ever computed; four times the default is
        // still taken.
        {"hash asking for a gigabyte", user_line + "login_password=$y$jFT" + hash.substr(hash.find('$', 3)) + "\n", false},
        {"hash at the highest cost taken", user_line + "login_password=$y$jBT" + hash.substr(hash.find('$', 3)) + "\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto parsed = parse_settings(c.text);
        EXPECT_EQ(parsed.has_value(), c.accepted);
        // The row with the highest cost is accepted too, but its hash differs from the shared one,
        // so comparing it below would fail.
        if (parsed && c.text.find("$jBT$") == std::string::npos) {
            ASSERT_EQ(parsed->size(), 1u);
            EXPECT_EQ(parsed->front().login_password, hash);
            EXPECT_TRUE(parsed->front().login_user == "abcd" || parsed->front().login_user == "abcdefghi");
            // The two-line form has no place for a role; whoever it names is a supervisor.
            EXPECT_EQ(parsed->front().role, operator_role::supervisor);
        }
    }
}

// Several operators: a line each, NAME ROLE HASH, in the file's order.
TEST(ParseSettings, OperatorsEachWithARole) {
    const std::string hash = abcd_hash();
    // Builds a line with exactly one blank between the three parts. Rows that need another
    // spacing, or a part left out, spell the line out themselves.
    auto line = [&](const std::string& name, const std::string& role) {
        return "operator=" + name + " " + role + " " + hash + "\n";
    };
    const std::string office = line("jail", "supervisor") + "# the clerks\n" + line("bob", "clerk") + line("eve", "viewer");
    auto parsed = parse_settings(office);
    ASSERT_TRUE(parsed);
    // Asserted rather than expected, since the loop below indexes three entries.
    ASSERT_EQ(parsed->size(), 3u);
    const std::pair<const char*, operator_role> expected[] = {
        {"jail", operator_role::supervisor}, {"bob", operator_role::clerk}, {"eve", operator_role::viewer}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*parsed)[i].login_user, expected[i].first);
        EXPECT_EQ((*parsed)[i].role, expected[i].second);
        EXPECT_EQ((*parsed)[i].login_password, hash);
    }
    // Each text breaks one rule of the operator form. Some rules span lines: at least one
    // supervisor, no name twice, and no mixing with login_user or login_password, whichever comes
    // first.
    struct {
        const char* what;
        std::string text;
    } refused[] = {
        {"no supervisor", line("bob", "clerk") + line("eve", "viewer")},
        {"a name twice", line("jail", "supervisor") + line("jail", "clerk")},
        {"beside login_user", "login_user=jail\n" + line("bob", "supervisor")},
        {"beside login_password", line("bob", "supervisor") + "login_password=" + hash + "\n"},
        {"unknown role", line("jail", "admin")},
        {"role in upper case", line("jail", "Supervisor")},
        {"no role", "operator=jail " + hash + "\n"},
        {"two blanks", "operator=jail  supervisor " + hash + "\n"},
        {"blank at the end", "operator=jail supervisor " + hash + " \n"},
        {"clear-text password", "operator=jail supervisor open\n"},
        {"ten-letter name", line("abcdefghij", "supervisor")},
        {"empty name", line("", "supervisor")},
        {"key in upper case", "OPERATOR=jail supervisor " + hash + "\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(parse_settings(c.text));
    }
}

// A name has 1 to 9 characters and no blank or tab; a password has 1 to 10 and may hold both. CR,
// newline and NUL are refused in either.
TEST(EntryRules, UserNamesAndPasswords) {
    struct {
        std::string text;
        bool user_ok;
        bool password_ok;
    } cases[] = {
        {"abcd", true, true},
        {"a", true, true},
        {"abcdefghi", true, true},
        {"abcdefghij", false, true},  // 10: the password may, the name may not
        {"abcdefghijk", false, false},
        {"", false, false},
        {"ab cd", false, true},
        {"ab\tcd", false, true},
        {"abcd\r", false, false},
        {"ab\ncd", false, false},
        {std::string("ab\0d", 4), false, false},
        {"\x7f\x08!?", true, true},  // Backspace and friends are keys like any other
    };
    for (const auto& c : cases) {
        // PrintToString escapes control characters, so a failing row with a NUL or a CR in it can
        // still be told apart in the message.
        SCOPED_TRACE(testing::PrintToString(c.text));
        // Both functions return a problem or nothing, hence the negation: no problem means the
        // text is accepted.
        EXPECT_EQ(!user_name_problem(c.text), c.user_ok);
        EXPECT_EQ(!password_problem(c.text), c.password_ok);
    }
}

// ---------------------------------------------------------------------------
// Hashing

TEST(PasswordHash, VerifiesOnlyTheSamePassword) {
    const std::string& hash = abcd_hash();
    // The prefix names the one hash method the settings accept; the DES and MD5 rows above are
    // turned away.
    ASSERT_TRUE(hash.starts_with("$y$"));
    EXPECT_TRUE(is_password_hash(hash));
    EXPECT_EQ(hash.find("abcd"), std::string::npos);
    EXPECT_TRUE(password_matches("abcd", hash));
    // Near misses: a shorter and a longer text, another case, one letter changed, a blank in
    // front, and the Enter key left on the end.
    for (std::string wrong : {"", "abc", "abcde", "ABCD", "abce", " abcd", "abcd\r"}) {
        EXPECT_FALSE(password_matches(wrong, hash)) << wrong;
    }
    // A NUL would end the passphrase early; "abcd\0x" must not pass as "abcd".
    EXPECT_FALSE(password_matches(std::string("abcd\0x", 6), hash));
}

// The same password hashed twice gives two different texts, so a password can't be checked by
// hashing it again and comparing. password_matches has to take the salt from the stored hash, and
// both hashes verify.
TEST(PasswordHash, EachHashHasItsOwnSalt) {
    auto again = hash_password("abcd");
    ASSERT_TRUE(again);
    EXPECT_NE(*again, abcd_hash());
    EXPECT_TRUE(password_matches("abcd", *again));
}

TEST(PasswordHash, NothingMatchesAnUnusableHash) {
    // abmF1QH4PEr.E is the old DES hash of the empty password: the library
    // would take it, the login must not.
    for (std::string hash : {"", "abcd", "*", "abmF1QH4PEr.E", "$y$"}) {
        EXPECT_FALSE(password_matches("abcd", hash)) << hash;
        // This is the check the DES row is there for: its password is the empty one, so a plain
        // call into the library would report a match.
        EXPECT_FALSE(password_matches("", hash)) << hash;
    }
}

// ---------------------------------------------------------------------------
// The deletion gate

class DeleteGate : public testing::Test {
protected:
    // The settings and the admitted password outlive a test, so they are cleared here; otherwise
    // the next test could start with an open gate.
    void TearDown() override { use_settings({}); }
    // Settings with the password, admitted as the login does: at the
    // lowest cost, so that the table takes no more than a moment.
    static void use_password(const std::string& password) {
        auto hash = register_image::quick_password_hash(password.c_str());
        ASSERT_FALSE(hash.empty());
        use_settings({"abcd", hash});
        // Setting the credentials is not enough to open the gate. The password has to pass the
        // login check once, in its exact case, before delete_password_matches can succeed.
        ASSERT_TRUE(admit_password(password));
    }
};

// Each row admits one password, then tries keys that must open the gate and keys that must not.
// Apart from letter case the keys must be identical: "abcd\r" does not open "abcd", while the CR
// in "12\r4" counts as an ordinary key and is not the same as a newline.
TEST_F(DeleteGate, KeysMatchIgnoringCase) {
    struct {
        const char* password;
        std::vector<std::string> opening;
        std::vector<std::string> refused;
    } cases[] = {
        {"abcd", {"abcd", "ABCD", "aBcD", "Abcd"}, {"abce", "abc\r", "abcd\r", "abc", "bcda"}},
        {"AbCd", {"abcd", "ABCD", "AbCd"}, {"abcD!"}},
        {"a1b2", {"a1b2", "A1B2"}, {"a1b3", "a!b2"}},
        // Only letters fold: [ and { differ by the same bit as a and A.
        {"ab[d", {"ab[d", "AB[D"}, {"ab{d", "AB{D"}},
        {"12\r4", {"12\r4"}, {"12\n4", "1234"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        // Every row starts from new settings, so a password admitted by the row before cannot open
        // the gate for this one.
        use_password(c.password);
        for (const auto& keys : c.opening) EXPECT_TRUE(delete_password_matches(keys)) << keys;
        for (const auto& keys : c.refused) EXPECT_FALSE(delete_password_matches(keys)) << keys;
    }
}

// The password is admitted, so the login itself would take it. The gate still refuses its first
// four keys and also all five: a password that is not four characters long leaves the deletion
// closed.
TEST_F(DeleteGate, PasswordOfAnotherLengthNeverOpens) {
    use_password("abcde");
    EXPECT_FALSE(delete_password_matches("abcd"));
    EXPECT_FALSE(delete_password_matches("abcde"));
}

// The gate opens for the password the login admitted, and only once it did.
TEST_F(DeleteGate, OpensOnlyAfterTheLoginAdmittedThePassword) {
    auto hash = register_image::quick_password_hash("abcd");
    use_settings({"abcd", hash});
    EXPECT_FALSE(delete_password_matches("abcd"));
    // A failed attempt must not open the gate, nor leave anything behind that would; the check two
    // lines down confirms it is still closed.
    EXPECT_FALSE(admit_password("abce"));
    EXPECT_FALSE(admit_password("ABCD"));  // the login tells case apart
    EXPECT_FALSE(delete_password_matches("abcd"));
    EXPECT_TRUE(admit_password("abcd"));
    EXPECT_TRUE(delete_password_matches("ABCD"));
    // Setting the credentials again forgets the admission, even though user and hash are the same
    // as before.
    use_settings({"abcd", hash});
    EXPECT_FALSE(delete_password_matches("abcd"));
}

TEST_F(DeleteGate, NoSettingsNeverOpens) {
    use_settings({});
    EXPECT_FALSE(delete_password_matches("abcd"));
    // Four keys are the right number for the gate, so this shows that the length alone opens
    // nothing when no password was admitted.
    EXPECT_FALSE(delete_password_matches(std::string(4, '\0')));
}

// ---------------------------------------------------------------------------
// login.conf on disk

class SettingsFile : public testing::Test {
protected:
    // settings_file_name is used as a relative path throughout, so the scratch directory must be
    // entered before a test writes, loads or lists anything.
    void SetUp() override { dir.enter(); }

    static void write_text(const std::string& text, mode_t mode = 0600,
                           const char* path = settings_file_name) {
        write_file(path, text, mode);
    }
    static std::string read_text(const char* path = settings_file_name) { return read_file(path); }
    // Directory order is unspecified, so the names are sorted to compare equal to a fixed list.
    // Tests use it to show that no temporary file stays beside login.conf.
    static std::vector<std::string> files_here() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(".")) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // A refusal is one sentence naming the file and the tool that sets it.
    static void expect_refusal(const settings_result& r, const std::string& path = settings_file_name) {
        EXPECT_FALSE(r.settings);
        EXPECT_NE(r.error.find(path), std::string::npos) << r.error;
        EXPECT_NE(r.error.find(passwd_tool_name), std::string::npos) << r.error;
        EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
        EXPECT_TRUE(r.error.ends_with(".")) << r.error;
        EXPECT_EQ(r.error.find(". "), std::string::npos) << r.error;
    }

    scratch_dir dir;
};

TEST_F(SettingsFile, StoreWritesTwoLinesWithMode0600WhateverTheUmask) {
    // A umask of 0 takes nothing away, so 0600 must be what the store asks for. The old value
    // returns before the assertion, which could end the test.
    mode_t old_umask = umask(0);
    // No role is given here, and the result is the two-line form, the same as for an explicit
    // supervisor.
    auto failed = store_settings({"abcd", abcd_hash()});
    umask(old_umask);
    ASSERT_FALSE(failed) << *failed;
    EXPECT_EQ(read_text(), settings_of("abcd", abcd_hash()));
    EXPECT_EQ(file_mode(settings_file_name), 0600);
    EXPECT_EQ(files_here(), std::vector<std::string>{settings_file_name});

    auto loaded = load_settings();
    ASSERT_TRUE(loaded.settings) << loaded.error;
    EXPECT_EQ(loaded.settings->login_user, "abcd");
    EXPECT_EQ(loaded.settings->login_password, abcd_hash());
}

// One supervisor keeps the two-line form; several operators get a line
// each, and load back as they were.
TEST_F(SettingsFile, StoreWritesOneSupervisorAsAlwaysAndSeveralOperatorsALineEach) {
    // The number of operators and the role decide the form: a single supervisor gives two lines
    // without a role, so the text is the same as from store_settings.
    const operator_list one = {{"abcd", abcd_hash(), operator_role::supervisor}};
    ASSERT_FALSE(store_operators(one));
    EXPECT_EQ(read_text(), settings_of("abcd", abcd_hash()));

    // All three share one hash, since hashing is slow and the test is about names, roles and
    // order.
    const operator_list several = {{"abcd", abcd_hash(), operator_role::clerk},
                                   {"wxyz", abcd_hash(), operator_role::supervisor},
                                   {"eve", abcd_hash(), operator_role::viewer}};
    ASSERT_FALSE(store_operators(several));
    EXPECT_EQ(read_text(), "operator=abcd clerk " + abcd_hash() + "\noperator=wxyz supervisor " + abcd_hash() +
                               "\noperator=eve viewer " + abcd_hash() + "\n");
    EXPECT_EQ(file_mode(settings_file_name), 0600);
    auto loaded = load_settings();
    ASSERT_TRUE(loaded.settings) << loaded.error;
    ASSERT_EQ(loaded.operators.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(loaded.operators[i].login_user, several[i].login_user);
        EXPECT_EQ(loaded.operators[i].role, several[i].role);
    }
    // The single `settings` entry is the first operator of the file, here the clerk, and not the
    // first supervisor.
    EXPECT_EQ(loaded.settings->login_user, "abcd");

    // Lists load would refuse are never written.
    const std::string before = read_text();
    // In order: an empty list, no supervisor, a name twice, a blank in a name, and a password that
    // is no hash. Each must be reported, with the old file unchanged and no temporary file left.
    for (const operator_list& wrong : std::vector<operator_list>{
             {},
             {{"abcd", abcd_hash(), operator_role::clerk}},
             {{"abcd", abcd_hash(), operator_role::supervisor}, {"abcd", abcd_hash(), operator_role::viewer}},
             {{"abcd", abcd_hash(), operator_role::supervisor}, {"ab cd", abcd_hash(), operator_role::viewer}},
             {{"abcd", abcd_hash(), operator_role::supervisor}, {"eve", "view", operator_role::viewer}}}) {
        SCOPED_TRACE(wrong.size());
        EXPECT_TRUE(store_operators(wrong));
        EXPECT_EQ(read_text(), before);
        EXPECT_EQ(files_here(), std::vector<std::string>{settings_file_name});
    }
}

TEST_F(SettingsFile, StoreReplacesTheOldFileInOneStep) {
    // The old file is readable by others, so the 0600 checked below shows that the new file does
    // not take over its mode.
    write_text("old contents\n", 0644);
    struct stat before {};
    ASSERT_EQ(stat(settings_file_name, &before), 0);
    // Someone holding the old file open keeps reading the old contents: a
    // new file took its name, the old one was never written over.
    int old_fd = ::open(settings_file_name, O_RDONLY);
    ASSERT_GE(old_fd, 0);

    ASSERT_FALSE(store_settings({"wxyz", abcd_hash()}));
    struct stat after {};
    ASSERT_EQ(stat(settings_file_name, &after), 0);
    // The open descriptor keeps the old inode in use, so its number cannot be given to the new
    // file, and a difference here is proof of a new file.
    EXPECT_NE(after.st_ino, before.st_ino);
    // The mask drops the file type bits and leaves the permissions together with the set-id and
    // sticky bits.
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(read_text(), settings_of("wxyz", abcd_hash()));
    char old[64] = {};
    // "old contents" is 12 characters and the newline makes 13. One byte of the zeroed buffer is
    // held back, so the text stays terminated for the string comparison.
    EXPECT_EQ(::read(old_fd, old, sizeof old - 1), 13);
    EXPECT_STREQ(old, "old contents\n");
    ::close(old_fd);
    EXPECT_EQ(files_here(), std::vector<std::string>{settings_file_name});
}

TEST_F(SettingsFile, StoreClearsATempLeftByACrash) {
    // The name holds the process id. The test uses its own, so the leftover sits exactly where
    // this process's store puts its temporary file; under another name it would still be listed
    // afterwards.
    std::string stale = std::string(settings_file_name) + "." + std::to_string(getpid()) + ".tmp";
    write_text("half a fi", 0644, stale.c_str());
    ASSERT_FALSE(store_settings({"abcd", abcd_hash()}));
    EXPECT_EQ(files_here(), std::vector<std::string>{settings_file_name});
    EXPECT_EQ(read_text(), settings_of("abcd", abcd_hash()));
}

TEST_F(SettingsFile, FailedStoreLeavesTheOldFileAndNoTemp) {
    // Each row pairs a word with a failure. The word must turn up in the message, so the user
    // learns which step went wrong; two different failures share "write".
    const failing_calls::failure cases[] = {
        {"open", failing_calls::open_refused},
        {"write", failing_calls::disk_full_at_write},
        {"write", failing_calls::write_takes_nothing},
        // The message names a failed fsync as what it failed to do.
        {"make durable", failing_calls::fsync_fails},
        {"close", failing_calls::close_fails},
        {"rename", failing_calls::rename_fails},
    };
    // A change of one operator's login, and of several operators' (an
    // operator added to a login of one).
    const std::string old_text = settings_of("old", abcd_hash());
    // The second list is what adding a clerk to the existing login produces, so a failure there
    // must not cost the old operator the login.
    const operator_list changes[] = {
        {{"abcd", abcd_hash(), operator_role::supervisor}},
        {{"old", abcd_hash(), operator_role::supervisor}, {"abcd", abcd_hash(), operator_role::clerk}},
    };
    for (const auto& c : cases) {
        for (const operator_list& change : changes) {
            SCOPED_TRACE(std::string(c.call) + ", " + std::to_string(change.size()) + " operators");
            // The old file is written anew while the real calls are in place; only then is the
            // failure switched on.
            write_text(old_text);
            c.make();
            auto failed = store_operators(change);
            // Put back before the assertions: one that ends the test would otherwise leave the
            // failing call in place for the tests after it.
            sys = real_file_calls;
            ASSERT_TRUE(failed);
            EXPECT_NE(failed->find(settings_file_name), std::string::npos) << *failed;
            EXPECT_NE(failed->find(c.call), std::string::npos) << *failed;
            EXPECT_EQ(read_text(), old_text);
            EXPECT_EQ(files_here(), std::vector<std::string>{settings_file_name});
        }
    }
}

// A failing fsync shows above; a missing one shows only in the order of the
// calls: the new text is durable before it takes the old file's name, and
// the directory is synced after the rename.
TEST_F(SettingsFile, StoreMakesTheNewFileDurableBeforeTheRename) {
    // Static, so the log still exists after the test function ends; recording covers just the one
    // store.
    static file_call_log::log calls;
    file_call_log::record_into(&calls);
    auto failed = store_settings({"abcd", abcd_hash()});
    file_call_log::stop();
    ASSERT_FALSE(failed) << *failed;
    using file_call_log::op;
    const int renamed = find(calls, op::rename, settings_file_name);
    ASSERT_GE(renamed, 0) << file_call_log::describe(calls);
    // The temporary name is read from the rename itself, so this test does not depend on how the
    // store names the file.
    const std::string temp = calls.entries[renamed].from;
    // The search for the sync starts behind the last write. A sync between two writes would not
    // cover the later one, so it must not count.
    const int last_write = file_call_log::find_last(calls, op::write, temp);
    ASSERT_GE(last_write, 0) << file_call_log::describe(calls);
    const int synced = find(calls, op::sync, temp, last_write + 1);
    EXPECT_GT(synced, last_write) << file_call_log::describe(calls);
    EXPECT_GT(renamed, synced) << file_call_log::describe(calls);
    // Syncing the file covers its contents, not its entry in the directory. Without a sync of "."
    // after the rename, a crash could bring the old name back to the old file.
    EXPECT_GT(find(calls, op::sync, ".", renamed + 1), renamed) << file_call_log::describe(calls);
}

TEST_F(SettingsFile, StoreRefusesWhatLoadWouldRefuse) {
    // Clear text and an empty hash, then names that are empty, contain a blank, are ten letters
    // long, or contain a newline. The last would otherwise add a line of its own to the file.
    for (credentials c : std::vector<credentials>{{"abcd", "abcd"},
                                                  {"abcd", ""},
                                                  {"", abcd_hash()},
                                                  {"ab cd", abcd_hash()},
                                                  {"abcdefghij", abcd_hash()},
                                                  {"ab\ncd", abcd_hash()}}) {
        SCOPED_TRACE(c.login_user + " / " + c.login_password);
        EXPECT_TRUE(store_settings(c));
        // There was no file before, so a refused store must leave neither login.conf nor a
        // temporary file.
        EXPECT_TRUE(files_here().empty());
    }
}

// What counts is the write bit of group and others (022). 0644 has neither and is taken, though
// anyone may read it; 0620 has the group's and 0602 the others', and both are refused.
TEST_F(SettingsFile, LoadTrustsOnlyFilesNoOneElseCanChange) {
    struct {
        mode_t mode;
        bool trusted;
    } cases[] = {
        {0600, true}, {0400, true}, {0640, true}, {0644, true},
        {0620, false}, {0602, false}, {0660, false}, {0666, false}, {0622, false},
    };
    for (const auto& c : cases) {
        // Printed in octal, as the table writes the modes; 0620 would otherwise show up as 400.
        SCOPED_TRACE(testing::Message() << std::oct << c.mode);
        write_text(settings_of("abcd", abcd_hash()), c.mode);
        auto r = load_settings();
        if (c.trusted) {
            EXPECT_TRUE(r.settings) << r.error;
        } else {
            expect_refusal(r);
        }
        // Removed so that the next row creates its file anew with its own mode.
        fs::remove(settings_file_name);
    }
}

TEST_F(SettingsFile, LoadRefusesAFileOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    write_text(settings_of("abcd", abcd_hash()));
    // Root can still read the file and its mode is 0600, so neither opening it nor the mode check
    // explains a refusal. The message has to name the owner as the reason.
    ASSERT_EQ(chown(settings_file_name, 12345, 12345), 0);
    auto r = load_settings();
    expect_refusal(r);
    EXPECT_NE(r.error.find("another user"), std::string::npos) << r.error;
}

TEST_F(SettingsFile, LoadRefusesWhatIsNotAUsableFile) {
    // Valid text, used wherever the fault lies in the file and not in its contents. In the "far
    // too large" row the extra line is a comment, which the parser takes, so only the size can be
    // the reason to refuse.
    const std::string good = settings_of("abcd", abcd_hash());
    struct {
        const char* what;
        std::function<void()> prepare;
    } cases[] = {
        {"absent", [] {}},
        {"empty", [] { write_text(""); }},
        {"malformed", [] { write_text("login_user abcd\n"); }},
        {"clear-text password", [] { write_text("login_user=abcd\nlogin_password=abcd\n"); }},
        {"far too large", [&] { write_text(good + std::string(70000, '#') + "\n"); }},
        {"a directory", [] { fs::create_directory(settings_file_name); }},
        {"a symbolic link", [&] {
             // The target has good contents and a good mode, so the refusal is about the link
             // itself.
             write_text(good, 0600, "elsewhere");
             fs::create_symlink("elsewhere", settings_file_name);
         }},
        {"unreadable", [&] {
             write_text(good);
             // Comes after the write, so the file is there and valid when the load tries to open
             // it.
             failing_calls::open_refused();
         }},
        {"failing read", [&] {
             write_text(good);
             // Here the open succeeds and the first read fails, so the load must report an error
             // rather than treat the file as empty.
             sys.read = [](int, void*, std::size_t) -> ssize_t { errno = EIO; return -1; };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        auto r = load_settings();
        // The last two rows replace a call; the real ones return before the checks, the cleanup
        // and the next row.
        sys = real_file_calls;
        expect_refusal(r);
        // remove_all also takes the directory row and does not mind an absent file. For the link
        // it removes just the link, so its target is removed separately.
        fs::remove_all(settings_file_name);
        fs::remove_all("elsewhere");
    }
}

TEST_F(SettingsFile, LoadNamesThePathItWasGiven) {
    fs::create_directory("register");
    // The directory exists but the file does not. The refusal must give the path as it was passed
    // in, not the default name alone.
    auto r = load_settings("register/login.conf");
    expect_refusal(r, "register/login.conf");

    // The store works in another directory too, and the load then finds the file under the same
    // path.
    ASSERT_FALSE(store_settings({"abcd", abcd_hash()}, "register/login.conf"));
    r = load_settings("register/login.conf");
    ASSERT_TRUE(r.settings) << r.error;
    EXPECT_EQ(r.settings->login_user, "abcd");
}

}  // namespace
