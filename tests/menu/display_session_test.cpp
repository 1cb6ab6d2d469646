// Stored text on the operator's screen, and typed text cut to its field, end
// to end: a register planted with terminal control sequences is listed,
// searched and edited on a terminal and through a pipe, and typed texts of
// every character width are added and edited around a field's width.
#include <cstdio>

#include "register_session.hpp"

namespace {

using namespace session;

const std::string note = "||NOTE:-PRESS ENTER KEY TO LOAD OTHER RECORDS||\n";
const std::string continue_question = "\n\nWOULD YOU LIKE TO CONTINUE VIEWING...(Y/N):";
const std::string edit_menu_start = "\n\n\t\tWHAT WOULD YOU LIKE TO EDIT..";

// Fields that would act on a terminal, as stored, and as the terminal must
// show them.
const fields hostile = {
    "\x1b]0;PWNED\x07\x1b[2J\x1b[31m red",  // OSC title, BEL, CSI clear, CSI colour
    "m\x7f\x7f",                            // DEL
    "\xc2\x9b" "2J",                        // CSI as a C1 control in UTF-8
    "80\x9b" "31m",                         // CSI as a stray 8-bit byte
    "\x1b[8mhidden",                        // conceal
    "\x1b[1A\x1b[2K",                       // cursor up, erase the line
    "\x1b]52;c;cHduZWQ=\x07",               // write the clipboard
    "Jos\xc3\xa9\t\xe4\xb8\xad",            // UTF-8 and a TAB: shown as they are
    "M\xfc" "ller",                         // Latin-1: shown as it is
    "a\r\nb\x08",                           // CR, LF, backspace
    "\x1b" "c",                             // reset the terminal
    "\x90" "q\x9c",                         // 8-bit DCS ... ST
    "2024-01-10", "2027-01-10", "Mary Smith", "sister", "0113 496 0000",
};
const fields shown = {
    "^[]0;PWNED^G^[[2J^[[31m red",
    "m^?^?",
    "\\xC2\\x9B2J",
    "80\\x9B31m",
    "^[[8mhidden",
    "^[[1A^[[2K",
    "^[]52;c;cHduZWQ=^G",
    "Jos\xc3\xa9\t\xe4\xb8\xad",
    "M\xfc" "ller",
    "a^M^Jb^H",
    "^[c",
    "\\x90q\\x9C",
    "2024-01-10", "2027-01-10", "Mary Smith", "sister", "0113 496 0000",
};

// Every control byte the terminal received other than the program's own
// screen clears and line ends, as hex; empty when there is none.
std::string controls_received(std::string raw) {
    for (auto at = raw.find(clear); at != std::string::npos; at = raw.find(clear, at)) {
        raw.erase(at, clear.size());
    }
    std::string found;
    for (char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        const bool layout = byte == '\t' || byte == '\n' || byte == '\r';
        if ((byte < 0x20 && !layout) || (byte >= 0x7F && byte <= 0x9F)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, " %02X", byte);
            found += hex;
        }
    }
    return found;
}

class SafeDisplay : public register_test {};

TEST_F(SafeDisplay, TerminalShowsStoredControlsAndObeysNone) {
    plant(record_bytes("H1", hostile));
    const std::string before = stored();
    start();

    const std::string list = answer("4\r");
    EXPECT_TRUE(list.starts_with("4\n" + std::string(clear))) << list;
    EXPECT_TRUE(list.ends_with(note + listing(shown))) << list;
    EXPECT_EQ(answer("k"), "\n\n");
    EXPECT_EQ(answer("k"), std::string(clear) + std::string(menu));

    answer("2\r");
    answer("name\r");
    EXPECT_EQ(answer("h1\r"), "h1\n" + std::string(clear) + "\nTHE WHOLE RECORD IS:\n" +
                                  listing(shown) + "\n" + continue_question);
    answer("n\r");
    answer("k");
    EXPECT_EQ(stored(), before);  // showing never rewrites

    answer("3\r");
    answer("name\r");
    EXPECT_TRUE(answer("H1\r").starts_with("H1\n" + old_listing(shown) + edit_menu_start));
    answer("17\r");
    fields edited = hostile, edited_shown = shown;
    edited[16] = edited_shown[16] = "0999";
    EXPECT_EQ(answer("0999\r"), "0999\n" + completed(edited_shown));
    answer("n\r");
    answer("k");
    leave();

    EXPECT_EQ(controls_received(program->raw()), "");
    // Only the edited field changed; the others keep every stored byte.
    EXPECT_EQ(stored(), record_bytes("H1", edited));
}

TEST_F(SafeDisplay, PipeGetsTheStoredBytes) {
    plant(record_bytes("H1", hostile));
    const std::string before = stored();
    const std::string list = "4\nkk";
    const std::string search = "2\nname\nh1\nn\nk";
    const std::string edit_and_go_back = "3\nname\nH1\n19\nk";
    script_result result =
        run_script(dir.path(), "jail\nopen\nk" + list + search + edit_and_go_back + "6\nk");
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << result.err;
    EXPECT_NE(result.out.find(note + listing(hostile)), std::string::npos);
    EXPECT_NE(result.out.find("\nTHE WHOLE RECORD IS:\n" + listing(hostile) + "\n" +
                              continue_question),
              std::string::npos);
    EXPECT_NE(result.out.find(old_listing(hostile) + edit_menu_start), std::string::npos);
    EXPECT_EQ(result.out.find("^["), std::string::npos);
    EXPECT_EQ(stored(), before);
}

std::string letters(std::size_t count, char letter = 'A') { return std::string(count, letter); }

std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// One typed answer of the add screen and the bytes its field keeps.
struct cut_case {
    std::size_t field;  // screen order: 0 name (30 bytes), 2 age (6), 11 conviction (50)
    std::string typed;
    std::string kept;
};

TEST_F(SafeDisplay, TypedTextIsCutBetweenCharacters) {
    const std::string e_acute = "\xc3\xa9", euro = "\xe2\x82\xac", smile = "\xf0\x9f\x98\x80";
    const cut_case cases[] = {
        {0, letters(29), letters(29)},
        {0, letters(30), letters(29)},
        {0, letters(27) + e_acute, letters(27) + e_acute},  // ends exactly at the cut
        {0, letters(28) + e_acute, letters(28)},            // across it
        {0, letters(26) + euro, letters(26) + euro},
        {0, letters(27) + euro, letters(27)},
        {0, letters(28) + euro, letters(28)},
        {0, letters(25) + smile, letters(25) + smile},
        {0, letters(26) + smile, letters(26)},
        {0, letters(27) + smile, letters(27)},
        {0, letters(28) + smile, letters(28)},
        // 8-bit text is cut where the cut falls, as before.
        {0, letters(28) + "\xe9\xe9", letters(28) + "\xe9"},
        {0, "\xfc" + letters(27) + e_acute, "\xfc" + letters(27) + "\xc3"},
        // 4096 bytes: the line limit keeps 4095, ending inside a character.
        {0, repeated(e_acute, 2048), repeated(e_acute, 14)},
        {2, "123" + euro, "123"},
        {11, letters(48) + e_acute, letters(48)},
    };
    std::string input = "jail\nopen\nk1\nfirst\n";
    std::string expected;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string id = "C" + std::to_string(i);
        fields typed = sample_fields("x"), kept = typed;
        typed[cases[i].field] = cases[i].typed;
        kept[cases[i].field] = cases[i].kept;
        input += id + "\n";
        for (const std::string& text : typed) input += text + "\n";
        input += i + 1 < std::size(cases) ? "y" : "nk";
        if (i == 0) kept[0] = letters(27, 'B');  // as the edit below leaves it
        expected += record_bytes(id, kept);
    }
    // The edit screen stores its answers the same way.
    input += "3\nname\nC0\n1\n" + letters(27, 'B') + euro + "\nn\nk";
    script_result result = run_script(dir.path(), input + "6\nk");
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << result.err;
    ASSERT_EQ(stored().size(), expected.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(stored().substr(i * 386, 386), expected.substr(i * 386, 386)) << "case " << i;
    }
}

}  // namespace
