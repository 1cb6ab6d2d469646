// The main menu, adding records and paging through them, as an operator
// sees them on a terminal.
#include <sys/stat.h>

#include <utility>
#include <vector>

#include "register_session.hpp"

namespace {

using namespace session;

const std::string add_banner =
    "\n\n\t\t***************************\n"
    "\t\t* WELCOME TO THE ADD MENU *"
    "\n\t\t***************************\n\n";

const std::string list_banner =
    "\n\n\t\t***************************\n"
    "\t\t   * LIST OF PRISONERS *"
    "\n\t\t***************************\n\n";

// Entry i asks for field i, in the order the fields have in a record; the tests index both arrays
// together, so a change of order has to be made in both.
const std::array<std::string, 17> add_prompts = {
    "\tENTER PRISONER NAME: ",
    "\tENTER GENDER: ",
    "\tENTER AGE: ",
    "\tENTER WEIGHT: ",
    "\tENTER HEIGHT: ",
    "\tENTER HAIRCOLOR: ",
    "\tENTER EYECOLOR: ",
    "\tENTER CRIME: ",
    "\tENTER THE PLACE WHERE THE PRISONER WAS CONVICTED: ",
    "\tENTER COURT: ",
    "\tENTER LAWYER: ",
    "\tENTER CONVICTION: ",
    "\tENTER THE DATE PUNISHMENT STARTED AT: ",
    "\tENTER THE DATE PUNISHMENT ENDS AT: ",
    "\tENTER NAME OF EMERGENCY CONTACT: ",
    "\tENTER RELATION OF EMERGENCY CONTACT WITH PRISONER: ",
    "\tENTER PHONE NUMBER OF EMERGENCY CONTACT: ",
};

const std::string note = "||NOTE:-PRESS ENTER KEY TO LOAD OTHER RECORDS||\n";
const std::string wrong_choice = "\nYOU ENTERED WRONG CHOICE.\nPRESS ANY KEY TO TRY AGAIN";
// Each outcome of an addition ends with this question: a stored record, an ID already taken and an
// ID that is too long.
const std::string another = "\n\tADD ANOTHER RECORD...(Y/N) \t";

// A record whose bytes after each NUL are not zero, as another writer may
// have left them.
std::string dirty_record(const std::string& id, const fields& f) {
    // Builds the plain record, turns each NUL into 'Z', then puts back a single NUL after the ID
    // and after each field. Each text must be shorter than its field, or its NUL would land in the
    // next one. A 29-character name at offset 10 gets its NUL at byte 39, the last of its 30.
    std::string bytes = record_bytes(id, f);
    for (char& c : bytes) {
        if (c == '\0') c = 'Z';
    }
    for (std::size_t i = 0; i < f.size(); ++i) {
        bytes[static_cast<std::size_t>(stored_at[i].first) + f[i].size()] = '\0';
    }
    bytes[id.size()] = '\0';
    return bytes;
}

class MenuAddView : public register_test {};

TEST_F(MenuAddView, LoginLeadsToTheBannerAndMenuOnce) {
    // The login is typed out here instead of calling start(), because the screen that follows it
    // is what this test compares.
    program = std::make_unique<pty_session>(dir.path());
    program->type("jail\r");
    program->type("open\r");
    program->type("k");
    program->wait_for_input();
    EXPECT_TRUE(program->take().ends_with(std::string(clear) + std::string(main_banner) +
                                          std::string(menu)));
    // Every later menu comes on a cleared screen, without the banner.
    for (const char* choice : {"0", "7", "-1", "x", "99999999999"}) {
        // 0 and 7 lie just outside the choices 1 to 6, "x" is no number, and 99999999999 is beyond
        // a 32-bit int, whose largest value is 2147483647.
        SCOPED_TRACE(choice);
        EXPECT_EQ(answer(std::string(choice) + "\r"), std::string(choice) + "\n" + wrong_choice);
        EXPECT_EQ(answer("k"), std::string(clear) + std::string(menu));
    }
    leave();
}

TEST_F(MenuAddView, FirstAdditionCreatesTheFileWithOneRecord) {
    start();
    const fields f = sample_fields("John Smith");
    EXPECT_EQ(answer("1\r"),
              "1\n" + std::string(clear) + add_banner + "\n\n\tENTER FIRST NAME OF PRISONER:\t");
    EXPECT_EQ(answer("John\r"), "John\n\n\tENTER PRISONER ID:\t");
    EXPECT_EQ(answer("A1\r"), "A1\n" + add_prompts[0]);
    // Answering field i brings up prompt i + 1, so the loop stops after field 15; field 16 has no
    // prompt after it and is answered separately below.
    for (std::size_t i = 0; i + 1 < f.size(); ++i) {
        EXPECT_EQ(answer(f[i] + "\r"), f[i] + "\n" + add_prompts[i + 1]);
    }
    EXPECT_EQ(answer(f[16] + "\r"), f[16] + "\n\nYOUR RECORD IS ADDED...\n" + another);
    // Y/N questions and "press any key" pauses take a single key, so no "\r" follows it here.
    EXPECT_EQ(answer("n"), "\n\n\tPRESS ANY KEY TO EXIT...");
    EXPECT_EQ(answer("k"), std::string(clear) + std::string(menu));

    // The first name typed at the start is not part of the expected bytes: a record holds the ID
    // and the 17 fields only.
    EXPECT_EQ(stored(), record_bytes("A1", f));
    EXPECT_EQ(file_mode(records_file()), 0600);
    leave();
}

TEST_F(MenuAddView, StoredIdIsRefusedButAnotherCaseIsNew) {
    const fields old = sample_fields("Old One");
    plant(record_bytes("A1", old) + record_bytes("A1", old));  // hand-made twins
    start();
    answer("1\r");
    answer("first\r");
    // The message appears once for each stored record with that ID, so the two twins give two
    // lines.
    EXPECT_EQ(answer("A1\r"),
              "A1\n\n\tTHE RECORD ALREADY EXISTS.\n\n\tTHE RECORD ALREADY EXISTS.\n" + another);
    // Y goes on at the ID prompt, without a cleared screen or the first name.
    EXPECT_EQ(answer("y"), "\n\tENTER PRISONER ID:\t");
    const fields added = sample_fields("New One");
    EXPECT_EQ(answer("a1\r"), "a1\n" + add_prompts[0]);
    answer_fields(added);
    EXPECT_EQ(stored(), record_bytes("A1", old) + record_bytes("A1", old) + record_bytes("a1", added));
    leave();
}

TEST_F(MenuAddView, AnswersAreCutToTheirFieldsAndTheIdIsOneWord) {
    start();
    answer("1\r");
    answer("first\r");
    // Enter alone is no ID: the prompt goes on waiting for a word.
    EXPECT_EQ(answer("\r"), "\n");
    // Only "B7" becomes the ID. The other words must not be taken as the answer to the name
    // prompt, which still waits for its own line.
    EXPECT_EQ(answer("B7 second word\r"), "B7 second word\n" + add_prompts[0]);
    fields f = sample_fields(std::string(45, 'N'));
    f[2] = "1234567890";  // the age holds five characters
    f[15] = "";           // Enter alone stores an empty text
    answer_fields(f);
    // record_bytes is given the uncut texts here, so this comparison depends on the helper cutting
    // them as the program does. The two checks below spell out the bytes without it: 29 characters
    // and a NUL for the name, five and a NUL for the age.
    EXPECT_EQ(stored(), record_bytes("B7", f));
    EXPECT_EQ(stored().substr(10, 30), std::string(29, 'N') + '\0');
    EXPECT_EQ(stored().substr(40, 6), std::string("12345\0", 6));
    leave();
}

// Cut to fit, a long ID would be stored as another one that a search with
// the typed ID never finds, and two long IDs would share it.
TEST_F(MenuAddView, OverLongIdIsRefusedBeforeAnyFieldIsAsked) {
    const fields stored_one = sample_fields("Stored");
    plant(record_bytes("ABCDEFGHI", stored_one));
    start();
    answer("1\r");
    answer("first\r");
    const std::string too_long = "\n\tTHE ID IS TOO LONG: AT MOST 9 CHARACTERS.\n" + another;
    // The first nine characters match the stored ID, yet the answer is the length message and not
    // "already exists": the whole typed word counts, not its cut form.
    EXPECT_EQ(answer("ABCDEFGHIJKL\r"), "ABCDEFGHIJKL\n" + too_long);
    EXPECT_EQ(answer("y"), "\n\tENTER PRISONER ID:\t");
    // Ten characters are one too many, also when the first nine are new.
    EXPECT_EQ(answer("ZBCDEFGHIJ\r"), "ZBCDEFGHIJ\n" + too_long);
    EXPECT_EQ(answer("y"), "\n\tENTER PRISONER ID:\t");
    const fields added = sample_fields("Nine");
    // Nine characters are the longest ID that fits, as the ten bytes at the start of a record must
    // also hold the NUL.
    EXPECT_EQ(answer("ZBCDEFGHI\r"), "ZBCDEFGHI\n" + add_prompts[0]);
    answer_fields(added);
    EXPECT_EQ(stored(), record_bytes("ABCDEFGHI", stored_one) + record_bytes("ZBCDEFGHI", added));
    leave();
}

TEST_F(MenuAddView, NewRecordCarriesNothingOfTheRecordScannedBefore) {
    // The old name fills its field and the bytes after each NUL are 'Z', so anything left over
    // from scanning it would show up behind the short "Al" in the new record.
    plant(dirty_record("OLD", sample_fields("Somebody Else With A Long Nam")));
    start();
    const fields f = sample_fields("Al");
    add_record("N1", f);
    // 386 is the size of one record, so the comparison starts at the second.
    EXPECT_EQ(stored().substr(386), record_bytes("N1", f));
    leave();
}

TEST_F(MenuAddView, AdditionAfterATrailingPieceKeepsRecordsAligned) {
    const fields first = sample_fields("First");
    // The 13 stray bytes make the file 399 bytes long. Appending there would shift the new record
    // off the 386-byte grid, so it has to start at 386, in place of the piece.
    plant(record_bytes("A1", first) + "half a record");
    start();
    const fields second = sample_fields("Second");
    add_record("A2", second);
    EXPECT_EQ(stored(), record_bytes("A1", first) + record_bytes("A2", second));
    leave();
}

TEST_F(MenuAddView, ListPagesThroughEveryRecordOneKeyEach) {
    const fields a = sample_fields("Ann"), b = sample_fields("Bob"), c = sample_fields("Cy");
    plant(record_bytes("1", a) + record_bytes("2", b) + record_bytes("3", c) + "piece");
    start();
    EXPECT_EQ(answer("4\r"), "4\n" + std::string(clear) + list_banner + note + listing(a));
    EXPECT_EQ(answer("k"), "\n\n" + note + listing(b));
    EXPECT_EQ(answer("\r"), "\n\n" + note + listing(c));
    // The key after the last record prints only the blank lines, and the trailing piece is not
    // listed as a record; one more key leads back to the menu.
    EXPECT_EQ(answer("k"), "\n\n");
    EXPECT_EQ(answer("k"), std::string(clear) + std::string(menu));
    leave();
}

// Each operation that reads the register, with no records file: it says
// so, goes back to the menu by its usual way, and creates nothing.
TEST_F(MenuAddView, EveryOperationWithoutARegister) {
    const std::string back = std::string(clear) + std::string(menu);
    struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> keys_and_screens;  // "": not checked
    } cases[] = {
        {"list",
         {{"4\r", "4\n" + std::string(clear) + list_banner + "\nTHE FILE DOES NOT EXIST"},
          {"k", back}}},
        {"search",
         {{"2\r", ""},
          {"anybody\r", "anybody\n\nTHE FILE DOES NOT EXIST\n\nWOULD YOU LIKE TO CONTINUE "
                        "VIEWING...(Y/N):"},
          {"n\r", "n\n"},
          {"k", back}}},
        {"edit",
         {{"3\r", ""},
          {"name\r", ""},
          {"A7\r", "A7\n\nTHE FILE DOES NOT EXIST\nWOULD YOU LIKE TO TRY AGAIN...(Y/N)"},
          {"n\r", "n\n\tPRESS ENTER TO EXIT EDITING MENU."},
          {"k", back}}},
        {"delete",
         {{"5\r", ""},
          {"open", "****\n\t\t*ACCESS GRANTED*\n\n\n\tENTER THE NAME OF PRISONER TO BE DELETED:"},
          {"name\r", "name\n\nTHE FILE DOES NOT EXIST\nPRESS ANY KEY TO GO BACK."},
          {"k", back}}},
    };
    start();
    // All cases share one session, so each must end back at the menu, where the first keys of the
    // next one are read as a choice.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [keys, screen] : c.keys_and_screens) {
            // The keys are sent even when the screen is not compared, since the dialogue has to
            // move on to its next prompt.
            std::string shown = answer(keys);
            if (!screen.empty()) {
                EXPECT_EQ(shown, screen);
            }
        }
        EXPECT_FALSE(file_exists(records_file()));
    }
    leave();
}

TEST_F(MenuAddView, ListOfAnEmptyRegister) {
    start();
    // The file exists but holds no record, so neither the missing-file message nor the paging note
    // appears, and a single key returns to the menu.
    plant("");
    EXPECT_EQ(answer("4\r"), "4\n" + std::string(clear) + list_banner);
    EXPECT_EQ(answer("k"), std::string(clear) + std::string(menu));
    EXPECT_FALSE(stored().size());
    leave();
}

TEST_F(MenuAddView, FieldWithoutNulIsShownWithinItsWidth) {
    fields f = sample_fields("x");
    std::string bytes = record_bytes("D1", f);
    // Overwriting all 30 bytes removes the NUL at the end of the name. Reading up to the next NUL
    // would add the age, which starts at byte 40, to the name shown.
    bytes.replace(10, 30, std::string(30, 'N'));  // the name runs into the age
    plant(bytes);
    start();
    f[0] = std::string(30, 'N');
    EXPECT_EQ(answer("4\r"), "4\n" + std::string(clear) + list_banner + note + listing(f));
    answer("k");
    answer("k");
    // Listing only reads: the damaged name stays in the file as it was.
    EXPECT_EQ(stored(), bytes);
    leave();
}

TEST_F(MenuAddView, PendingTextAfterAChoice) {
    plant(record_bytes("1", sample_fields("Ann")));
    start();
    // The list reads only keys, so the letter waits for the next menu.
    answer("4x\r");
    // This key passes the only record and the next one opens the menu, which reads the waiting "x"
    // at once and rejects it without further typing.
    answer("k");
    EXPECT_EQ(answer("k"), std::string(clear) + std::string(menu) + wrong_choice);
    EXPECT_EQ(answer("k"), std::string(clear) + std::string(menu));
    // The search throws it away before its first read.
    EXPECT_EQ(answer("2x\r"), "2x\n" + std::string(clear) +
                                  "\n\n\t\t*******************************\n"
                                  "\t\t* HERE IS THE SEARCHING MENU *"
                                  "\n\t\t*******************************\n\n"
                                  "\n\tENTER THE PRISONER NAME TO BE SEARCHED:");
}

TEST_F(MenuAddView, LeavingShowsTheThankYouScreenWithoutARegister) {
    start();
    // Only the beginning and the final blank of this screen are compared; the text between them is
    // left open.
    std::string screen = answer("6\r");
    EXPECT_TRUE(screen.starts_with("6\n" + std::string(clear) +
                                   "\n\n\t\tTHANK YOU FOR USING THIS SOFTWARE \n\t\t THIS PROJECT "
                                   "IS BROUGHT TO YOU BY "));
    EXPECT_TRUE(screen.ends_with(" "));
    int status = answer_last("k");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(file_exists(records_file()));
}

TEST_F(MenuAddView, EndOfInputEndsTheProgramAndKeepsTheRegister) {
    const fields f = sample_fields("Kept");
    plant(record_bytes("K1", f));
    start();
    answer("1\r");
    answer("first\r");
    answer("K2\r");
    answer("half typed\r");
    // Byte 4 is Ctrl-D, which a terminal turns into end of input at the start of a line. The
    // program stops in the middle of the fields, and nothing of K2 may reach the file.
    int status = answer_last("\x04");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(stored(), record_bytes("K1", f));
}

// A script through a pipe reads as a person types.
TEST_F(MenuAddView, ScriptedSessionThroughAPipe) {
    const fields f = sample_fields("John Smith");
    // Lines end in "\n" while single keys stand alone: in "k1" the "k" answers the pause after the
    // login and "1" is the menu choice.
    std::string input = "jail\nopen\nk1\nBob\nA1\n";
    for (const std::string& text : f) input += text + "\n";
    // "nk" ends the adding, "4" lists, "kk" passes the one record and returns to the menu, "6"
    // leaves and the last "k" answers its pause.
    input += "nk4\nkk6\nk";
    script_result result = run_script(dir.path(), input);
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << result.err;
    EXPECT_EQ(stored(), record_bytes("A1", f));
    EXPECT_NE(result.out.find("\nYOUR RECORD IS ADDED...\n"), std::string::npos);
    EXPECT_NE(result.out.find(note + listing(f)), std::string::npos);
    EXPECT_EQ(result.out.find(clear), std::string::npos);  // no clearing on a pipe
    EXPECT_TRUE(result.out.find("THANK YOU FOR USING THIS SOFTWARE") != std::string::npos);
}

}  // namespace
