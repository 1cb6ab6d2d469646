// Searching by ID and editing a record, as an operator sees them.
#include "register_session.hpp"

namespace {

using namespace session;

// These texts are compared with whole replies by EXPECT_EQ, so a changed tab or newline in the
// program's output fails the tests.
const std::string search_banner =
    "\n\n\t\t*******************************\n"
    "\t\t* HERE IS THE SEARCHING MENU *"
    "\n\t\t*******************************\n\n";
const std::string name_to_search = "\n\tENTER THE PRISONER NAME TO BE SEARCHED:";
const std::string continue_question = "\n\nWOULD YOU LIKE TO CONTINUE VIEWING...(Y/N):";

const std::string edit_banner =
    "\n\n\t\t*******************************\n"
    "\t\t* WELCOME TO THE EDITING MENU *"
    "\n\t\t*******************************\n\n";
const std::string name_to_edit = "\n\tENTER THE PRISONER NAME TO BE EDITED:";
const std::string choice_prompt = "\n\tENTER YOUR CHOICE:";
const std::string try_again = "\nWOULD YOU LIKE TO TRY AGAIN...(Y/N)";

// Choices 1 to 17 follow the order of the fields array, one ahead of its index: choice 17 edits
// index 16. Choice 18 edits the 17 fields in turn and 19 leaves.
const std::string edit_menu =
    "\n\n\t\tWHAT WOULD YOU LIKE TO EDIT.."
    "\n1.NAME.\n2.GENDER.\n3.AGE.\n4.WEIGHT.\n5.HEIGHT.\n6.HAIRCOLOR.\n7.EYECOLOR.\n8.CRIME."
    "\n9.PLACE WHERE THE PRISONER WAS CONVICTED.\n10.COURT.\n11.LAWYER.\n12.CONVICTION."
    "\n13.STARTING DATE OF PUNISHMENT.\n14.ENDING DATE OF PUNISHMENT.\n15.EMERGENCY CONTACT."
    "\n16.RELATION OF EMERGENCY CONTACT.\n17.EMERGENCY CONTACT'S PHONE NUMBER."
    "\n18.WHOLE RECORD.\n19.GO BACK TO MAIN MENU.";

class SearchEdit : public register_test {
protected:
    // Three stored records; B2 has a twin further on.
    void plant_three() {
        // The order fixes the offsets used below. With 386 bytes to a record, A7 starts at 0, the
        // first B2 at 386, c3 at 772 and the twin at 1158.
        plant(record_bytes("A7", a) + record_bytes("B2", b) + record_bytes("c3", c) +
              record_bytes("B2", twin));
    }
    // From the main menu to the edit choice prompt of the record with `id`.
    std::string open_edit(const std::string& id) {
        // Returns only the reply to the ID, so a test that checks the earlier screens has to type
        // these steps itself. The typed name need not be the record's: the ID picks the record.
        answer("3\r");
        answer("name\r");
        return answer(id + "\r");
    }

    // The twin shares B2's ID but is built from another name, so a listing or an edit of the wrong
    // one shows up.
    fields a = sample_fields("Ann"), b = sample_fields("Bob"), c = sample_fields("Cy"),
           twin = sample_fields("Twin");
};

TEST_F(SearchEdit, SearchFindsEveryMatchIgnoringCase) {
    plant_three();
    start();
    EXPECT_EQ(answer("2\r"), "2\n" + std::string(clear) + search_banner + name_to_search);
    EXPECT_EQ(answer("anybody\r"), "anybody\n\nENTER PRISONER ID:");
    // Lower case a7 finds the stored A7 here, while the edit screen refuses the same answer.
    EXPECT_EQ(answer("a7\r"), "a7\n" + std::string(clear) + "\nTHE WHOLE RECORD IS:\n" +
                                  listing(a) + "\n" + continue_question);
    // An answer starting with y goes on; the rest of its line is dropped.
    EXPECT_EQ(answer("yes\r"), "yes\n" + name_to_search);
    // An empty name is accepted and still leads to the ID question, so the next answer is taken as
    // an ID.
    answer("\r");
    // Both B2 records are listed in stored order, with a blank line between them.
    EXPECT_EQ(answer("b2\r"), "b2\n" + std::string(clear) + "\nTHE WHOLE RECORD IS:\n" +
                                  listing(b) + "\n\n" + listing(twin) + "\n" + continue_question);
    EXPECT_EQ(answer("Y\r"), "Y\n" + name_to_search);
    answer("\r");
    // The whole line counts: a trailing blank matches nothing, and there is
    // no separate not-found text.
    EXPECT_EQ(answer("C3 \r"),
              "C3 \n" + std::string(clear) + "\nTHE WHOLE RECORD IS:" + continue_question);
    // Enter alone ends the search; a key pause, then the menu.
    EXPECT_EQ(answer("\r"), "\n");
    // The pause takes a single key, so no Enter is sent; an extra one would be left over as input
    // for the menu.
    EXPECT_EQ(answer("k"), std::string(clear) + std::string(menu));
    leave();
}

TEST_F(SearchEdit, EditOneFieldChangesOnlyThatField) {
    plant_three();
    const std::string before = stored();
    start();
    EXPECT_EQ(answer("3\r"), "3\n" + std::string(clear) + edit_banner + name_to_edit);
    EXPECT_EQ(answer("name\r"), "name\n\n\tENTER ID:");
    // With two B2 records stored, the edit opens the first one.
    EXPECT_EQ(answer("B2\r"), "B2\n" + old_listing(b) + edit_menu + choice_prompt);
    EXPECT_EQ(answer("17\r"), "17\nENTER THE NEW DATA:\nPHONE NUMBER OF EMERGENCY CONTACT:");
    fields changed = b;
    changed[16] = "0999 000 111";
    EXPECT_EQ(answer(changed[16] + "\r"), changed[16] + "\n" + completed(changed));
    EXPECT_EQ(answer("n\r"), "n\n\tPRESS ENTER TO EXIT EDITING MENU.");
    EXPECT_EQ(answer("k"), std::string(clear) + std::string(menu));

    // Same length; only the first B2 record's phone differs.
    std::string expected = before;
    // The first B2 record fills bytes 386 to 771. Comparing the whole file afterwards also proves
    // that the twin, A7 and c3 kept their bytes.
    expected.replace(386, 386, record_bytes("B2", changed));
    EXPECT_EQ(stored(), expected);
    leave();
}

TEST_F(SearchEdit, EditWholeRecordReplacesEveryFieldButTheId) {
    plant_three();
    const std::string before = stored();
    start();
    open_edit("c3");
    // Same order as the fields array: prompts[i] asks for the value that ends up in changed[i].
    const std::array<std::string, 17> prompts = {
        "\tPRISONER NAME:", "\tGENDER:", "\tAGE:", "\tWEIGHT:", "\tHEIGHT:", "\tHAIRCOLOR:",
        "\tEYECOLOR:", "\tCRIME:", "\tTHE PLACE WHERE THE PRISONER WAS CONVICTED:", "\tCOURT:",
        "\tLAWYER:", "\tCONVICTION:", "\tTHE DATE PUNISHMENT STARTED AT:",
        "\tTHE DATE PUNISHMENT ENDS AT:", "\tNAME OF EMERGENCY CONTACT:",
        "\tRELATION OF EMERGENCY CONTACT WITH PRISONER:", "\tPHONE NUMBER OF EMERGENCY CONTACT:",
    };
    const fields changed = {"Cyril New", "female", "41", "60 kg", "170 cm", "grey", "green",
                            "fraud", "York", "Magistrates", "B. Counsel", "2 years",
                            "2025-02-02", "2027-02-02", "Tom New", "brother", "0777"};
    EXPECT_EQ(answer("18\r"), "18\nENTER THE NEW DATA:" + prompts[0]);
    // Each answer brings the next field's prompt, so the loop stops after index 15. The answer for
    // index 16 has no prompt after it and brings the completed record instead.
    for (std::size_t i = 0; i + 1 < changed.size(); ++i) {
        EXPECT_EQ(answer(changed[i] + "\r"), changed[i] + "\n" + prompts[i + 1]);
    }
    EXPECT_EQ(answer(changed[16] + "\r"), changed[16] + "\n" + completed(changed));
    answer("n\r");
    answer("k");
    std::string expected = before;
    // c3 is the third record, so its bytes start at 2 * 386 = 772.
    expected.replace(2 * 386, 386, record_bytes("c3", changed));
    EXPECT_EQ(stored(), expected);
    leave();
}

TEST_F(SearchEdit, EditChoiceAsksAgainUntilInRange) {
    plant_three();
    start();
    open_edit("A7");
    // 0 and 20 lie just outside the valid range of 1 to 19, and "name" is no number at all. Each
    // one returns to the same prompt, so the valid choice after the loop needs no new navigation.
    for (const char* wrong : {"0", "20", "21", "-3", "name"}) {
        SCOPED_TRACE(wrong);
        EXPECT_EQ(answer(std::string(wrong) + "\r"),
                  std::string(wrong) + "\n\nYOU TYPED SOMETHING ELSE...TRY AGAIN\n" + choice_prompt);
    }
    // Choices 1 to 4 start their header on a new line, 5 and on do not.
    EXPECT_EQ(answer("1\r"), "1\n\nENTER THE NEW DATA:\nNAME:");
    fields changed = a;
    const std::string typed(40, 'L');
    changed[0] = typed.substr(0, 29);  // cut to what the name holds
    // The echo shows all 40 letters typed, while the completed record shows the 29 that were kept.
    EXPECT_EQ(answer(typed + "\r"), typed + "\n" + completed(changed));
    answer("n\r");
    answer("k");
    // Only A7's own 386 bytes are compared here.
    EXPECT_EQ(stored().substr(0, 386), record_bytes("A7", changed));
    leave();
}

TEST_F(SearchEdit, GoingBackWritesNothingAndAsksNothing) {
    plant_three();
    const std::string before = stored();
    start();
    open_edit("A7");
    // Unlike a finished edit, this goes straight to a key pause, with no question to answer by n
    // first.
    EXPECT_EQ(answer("19\r"), "19\n\nPRESS ANY KEY TO GO BACK...\n");
    EXPECT_EQ(answer("k"), std::string(clear) + std::string(menu));
    EXPECT_EQ(stored(), before);
    leave();
}

TEST_F(SearchEdit, EditMatchesTheExactIdOnly) {
    plant_three();
    const std::string before = stored();
    start();
    answer("3\r");
    answer("name\r");
    const std::string not_found = "\nTHE RECORD DOES NOT EXIST::\n" + try_again;
    EXPECT_EQ(answer("a7\r"), "a7\n" + not_found);
    // Trying again starts over at the name question, so a name has to be typed before the next ID.
    EXPECT_EQ(answer("y\r"), "y\n" + name_to_edit);
    answer("name\r");
    EXPECT_EQ(answer("A7 \r"), "A7 \n" + not_found);
    EXPECT_EQ(answer("n\r"), "n\n\tPRESS ENTER TO EXIT EDITING MENU.");
    answer("k");
    EXPECT_EQ(stored(), before);
    leave();
}

TEST_F(SearchEdit, EditLongTypedIdNeverMatchesACutOne) {
    // The stored ID is the first nine letters of the ten typed below. If the answer were cut to
    // nine before the comparison, it would match and open this record.
    plant(record_bytes("ABCDEFGHI", a));
    const std::string before = stored();
    start();
    answer("3\r");
    answer("name\r");
    EXPECT_EQ(answer("ABCDEFGHIJ\r"),
              "ABCDEFGHIJ\n\nTHE RECORD DOES NOT EXIST::\n" + try_again);
    answer("n\r");
    answer("k");
    EXPECT_EQ(stored(), before);
    leave();
}

}  // namespace
