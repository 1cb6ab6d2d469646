// Deleting records behind the four-key password, as an operator sees it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "register_session.hpp"

namespace {

using namespace session;

// The tests compare whole replies, so each tab and newline in these texts counts. The title line
// carries no newline of its own; the next piece starts with it.
const std::string delete_banner =
    "\n\n\t\t*************************\n"
    "\t\t* WELCOME TO DELETE MENU*"
    "\n\t\t*************************\n\n";
const std::string granted = "\n\t\t*ACCESS GRANTED*\n\n";
const std::string name_prompt = "\n\tENTER THE NAME OF PRISONER TO BE DELETED:";
const std::string id_prompt = "\n\tENTER THE ID OF RECORD TO BE DELETED:";
const std::string another = "\n\tDO YOU LIKE TO DELETE ANOTHER RECORD.(Y/N):";

// A test plants a register, starts the program, and then trades keys for screen text through
// answer, so each step has to follow the prompt the last one left. The helpers cover the parts
// that repeat between tests.
class Delete : public register_test {
protected:
    // From the main menu through the gate to the name prompt.
    void open_delete_menu(std::string_view keys = "open") {
        // The reply to the menu choice is dropped here, since the first test checks it in full.
        // The gate takes its four keys without Enter and shows a star for each.
        answer("5\r");
        EXPECT_EQ(answer(keys), "****" + granted + name_prompt);
    }
    // One deletion from the name prompt to the another-record question.
    std::string delete_id(const std::string& id) {
        // The name is asked for, but the ID alone picks the records. The returned text ends at the
        // outcome message, where the program waits for a key before it asks about another record.
        answer("name\r");
        return answer(id + "\r");
    }
    std::string temp() const { return dir.file("temp"); }

    fields a = sample_fields("Ann"), b = sample_fields("Bob"), c = sample_fields("Cy");
};

TEST_F(Delete, EveryRecordWithTheIdGoesAndTheRestKeepTheirOrder) {
    // T2 stands twice, with C3 between, and once as t2. Deleting T2 must drop both copies and
    // leave A1, C3, t2 in that order.
    plant(record_bytes("A1", a) + record_bytes("T2", b) + record_bytes("C3", c) +
          record_bytes("T2", b) + record_bytes("t2", b));
    // The deletion renames temp over the register, so the old file's mode has to be carried to the
    // new one.
    chmod(records_file().c_str(), 0640);
    start();
    EXPECT_EQ(answer("5\r"), "5\n" + std::string(clear) + delete_banner + "\nENTER PASSWORD\n");
    // The gate ignores case, unlike the login.
    EXPECT_EQ(answer("oPeN"), "****" + granted + name_prompt);
    EXPECT_EQ(answer("name\r"), "name\n" + id_prompt);
    EXPECT_EQ(answer("T2\r"), "T2\n\nDELETED SUCCESFULLY...");
    EXPECT_EQ(answer("k"), another);
    EXPECT_EQ(answer("n\r"), "n\n\n\n\tPRESS ANY KEY TO EXIT...");
    EXPECT_EQ(answer("k"), std::string(clear) + std::string(menu));

    EXPECT_EQ(stored(), record_bytes("A1", a) + record_bytes("C3", c) + record_bytes("t2", b));
    EXPECT_EQ(file_mode(records_file()), 0640);
    EXPECT_FALSE(file_exists(temp()));
    leave();
}

// Deletion, unlike search, tells case apart: "a1" is no record's ID here.
// The register is then left as it is, not written anew.
TEST_F(Delete, IdNoRecordHasSaysSoAndLeavesTheRegisterUntouched) {
    const std::string before = record_bytes("A1", a) + record_bytes("B2", b);
    plant(before);
    struct stat planted {};
    ASSERT_EQ(stat(records_file().c_str(), &planted), 0);
    start();
    open_delete_menu("OPEN");
    EXPECT_EQ(delete_id("a1"), "a1\n\nNO RECORD HAS THIS ID: NOTHING WAS DELETED...");
    EXPECT_EQ(answer("k"), another);
    // Going on to another record returns to the name prompt without asking for the password again.
    EXPECT_EQ(answer("y\r"), "y\n" + name_prompt);
    EXPECT_EQ(delete_id("ZZ"), "ZZ\n\nNO RECORD HAS THIS ID: NOTHING WAS DELETED...");
    EXPECT_EQ(answer("k"), another);
    EXPECT_EQ(answer("n\r"), "n\n\n\n\tPRESS ANY KEY TO EXIT...");
    answer("k");
    EXPECT_EQ(stored(), before);
    struct stat now {};
    ASSERT_EQ(stat(records_file().c_str(), &now), 0);
    // Equal bytes alone would not show that the file was left alone, as a fresh copy would hold
    // the same. A renamed temp would change the inode, and a write in place the modification time.
    EXPECT_EQ(now.st_ino, planted.st_ino);
    EXPECT_EQ(now.st_mtim.tv_sec, planted.st_mtim.tv_sec);
    EXPECT_EQ(now.st_mtim.tv_nsec, planted.st_mtim.tv_nsec);
    EXPECT_FALSE(file_exists(temp()));
    leave();
}

TEST_F(Delete, LastRecordLeavesAnEmptyFile) {
    plant(record_bytes("A1", a));
    start();
    open_delete_menu();
    delete_id("A1");
    answer("k");
    answer("n\r");
    answer("k");
    // Existence is checked apart from the content, so that a removed file cannot pass for an empty
    // one.
    ASSERT_TRUE(file_exists(records_file()));
    EXPECT_EQ(stored(), "");
    leave();
}

TEST_F(Delete, WrongKeysEndTheProgram) {
    // Enter is a key like any other: three letters and Enter are four keys.
    for (const char* keys : {"ope\r", "opex", "\r\r\r\r"}) {
        SCOPED_TRACE(keys);
        plant(record_bytes("A1", a));
        start();
        answer("5\r");
        // The program exits after the fourth key instead of waiting for more input, so the keys
        // are typed without expecting a next prompt. The exit is awaited before the last output is
        // taken.
        program->type(keys);
        int status = program->wait_exit();
        EXPECT_TRUE(program->take().ends_with("****\nSorry!Invalid password\n"));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(stored(), record_bytes("A1", a));
    }
}

TEST_F(Delete, TempThatCannotBeMadeLeavesTheRegisterAlone) {
    const std::string before = record_bytes("A1", a);
    plant(before);
    // A directory with a file in it cannot be unlinked or removed as empty, so the name stays
    // occupied when the deletion wants to create temp.
    std::filesystem::create_directory(temp());
    write_file(temp() + "/inside", "x");
    start();
    open_delete_menu();
    // temp is made between the name and the ID, so the failure shows before any ID is asked for.
    // One key then leads back to the main menu.
    EXPECT_EQ(answer("name\r"), "name\n\nSYSTEM ERROR\nPRESS ANY KEY TO GO BACK");
    EXPECT_EQ(answer("k"), std::string(clear) + std::string(menu));
    EXPECT_EQ(stored(), before);
    leave();
}

TEST_F(Delete, PlantedLinkAtTempIsNeverFollowed) {
    plant(record_bytes("A1", a) + record_bytes("B2", b));
    write_file(dir.file("victim"), "keep me");
    start();
    // Planted after the start, as another user's trick would be.
    std::filesystem::create_symlink("victim", temp());
    open_delete_menu();
    delete_id("A1");
    answer("k");
    answer("n\r");
    answer("k");
    // The deletion succeeds here, so an unchanged victim means the link itself was removed and
    // nothing was written through it.
    EXPECT_EQ(read_file(dir.file("victim")), "keep me");
    EXPECT_EQ(stored(), record_bytes("B2", b));
    EXPECT_FALSE(std::filesystem::is_symlink(temp()));
    leave();
}

// temp exists while the ID is asked; every way out removes it.
TEST_F(Delete, TempNeverOutlivesTheDeletion) {
    const std::string before = record_bytes("A1", a);
    // The control characters reach the program through the terminal's input, in order with the
    // other keys. A signal does not queue behind them, so those endings first wait until the
    // program is reading.
    struct {
        const char* name;
        void (*end)(pty_session&);
    } endings[] = {
        {"end of input", [](pty_session& p) { p.type("\x04"); }},
        {"SIGTERM", [](pty_session& p) { p.wait_for_input(); p.signal(SIGTERM); }},
        {"SIGHUP", [](pty_session& p) { p.wait_for_input(); p.signal(SIGHUP); }},
        {"Ctrl-C", [](pty_session& p) { p.type("\x03"); }},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        plant(before);
        start();
        open_delete_menu();
        EXPECT_EQ(answer("name\r"), "name\n" + id_prompt);
        // Without this check, a deletion that had not yet made temp would pass the test below
        // without cleaning up anything.
        EXPECT_TRUE(file_exists(temp()));
        ending.end(*program);
        // The removal happens while the program ends, so the directory is looked at only after the
        // exit.
        program->wait_exit();
        EXPECT_FALSE(file_exists(temp()));
        EXPECT_EQ(stored(), before);
    }
}

}  // namespace
