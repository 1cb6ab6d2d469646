#include "operations.hpp"

#include <string.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>

#include "console.hpp"
#include "field_input.hpp"
#include "login.hpp"
#include "record.hpp"
#include "screens.hpp"
#include "storage.hpp"

namespace {

// A banner: a border printed as a line, a title, and a border ending in its
// own newline, printed as a line.
void banner(std::string_view top, std::string_view title, std::string_view bottom) {
    print_line(top);
    print(title);
    print_line(bottom);
}

std::span<char> field_of(rcrd& r, const field_info& f) { return {field_data(r, f), f.width}; }

// A failure screen: its two lines, then a key pause before going back.
void report_and_pause(std::string_view what, std::string_view prompt) {
    print(what);
    print(prompt);
    key_pause();
}

// ---------------------------------------------------------------------------
// add

// Asks the seventeen fields of a new record into v. Pending input is
// thrown away before the name and after each answer from the gender to the
// relation, so a long answer never spills into the next prompt.
void ask_new_fields() {
    for (std::size_t i = 0; i < shown_fields.size(); ++i) {
        const field_info& f = shown_fields[i];
        print(f.add_prompt);
        if (i == 0) discard_pending_input();
        read_line(field_of(v, f));
        if (i >= 1 && i + 1 < shown_fields.size()) discard_pending_input();
    }
}

// One pass of the add screen on the open records file.
void add_one(const unique_file& fp) {
    discard_pending_input();
    print("\n\tENTER PRISONER ID:\t");
    char id[id_width];
    // Cut to fit, a longer ID would be stored as another one, which a
    // search with the typed ID never finds and another long ID may share.
    static_assert(id_width - 1 == 9, "the refusal below names the longest ID");
    if (!read_word(id)) {
        print_line("\n\tTHE ID IS TOO LONG: AT MOST 9 CHARACTERS.");
        return;
    }

    record_scanner scan(fp);
    const std::string_view typed = id;
    bool options = false;
    for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
        for (const rcrd& r : run) {
            if (!id_equals(r, typed)) continue;
            print_line("\n\tTHE RECORD ALREADY EXISTS.");
            options = true;
        }
    }
    if (scan.error()) {
        print_line("\nSYSTEM ERROR...");
        return;
    }
    if (options) return;

    start_record(v, id);
    ask_new_fields();
    if (append_record(fp, scan.whole_length(), v)) {
        print_line("\nSYSTEM ERROR...");
    } else {
        print_line("\nYOUR RECORD IS ADDED...");
    }
}

// ---------------------------------------------------------------------------
// edit

void print_old_record() {
    print("\nYOUR OLD RECORD WAS AS:");
    for (const field_info& f : shown_fields) {
        print(f.old_label);
        print_field(field_text(v, f));
    }
}

void print_edit_menu() {
    print("\n\n\t\tWHAT WOULD YOU LIKE TO EDIT..");
    for (const field_info& f : shown_fields) print(f.edit_menu_entry);
    print("\n18.WHOLE RECORD.");
    print("\n19.GO BACK TO MAIN MENU.");
}

constexpr int whole_record_choice = 18;
constexpr int go_back_choice = 19;

// Asks until the choice is one of the menu's nineteen.
int read_edit_choice() {
    for (;;) {
        print("\n\tENTER YOUR CHOICE:");
        discard_pending_input();
        std::optional<int> nmber = read_number();
        discard_pending_input();
        if (nmber && *nmber >= 1 && *nmber <= go_back_choice) return *nmber;
        print_line("\nYOU TYPED SOMETHING ELSE...TRY AGAIN");
    }
}

// Reads the new text of one field (choices 1 to 17) or of all of them
// (choice 18) into v.
void ask_changed_fields(int nmber) {
    if (nmber == whole_record_choice) {
        print("ENTER THE NEW DATA:");
        for (const field_info& f : shown_fields) {
            print(f.whole_prompt);
            read_line(field_of(v, f));
        }
        return;
    }
    const field_info& f = shown_fields[static_cast<std::size_t>(nmber - 1)];
    print(nmber <= 4 ? "\nENTER THE NEW DATA:" : "ENTER THE NEW DATA:");
    print(f.edit_prompt);
    read_line(field_of(v, f));
}

enum class edit_outcome { edited, not_found, failed, went_back };

// Finds the record with the typed ID in the open file, lets the operator
// change it in v, and writes it back where it lies.
edit_outcome edit_found(const unique_file& fp, std::string_view id) {
    record_scanner scan(fp);
    const rcrd* found = nullptr;
    for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
        auto match = std::find_if(run.begin(), run.end(),
                                  [id](const rcrd& r) { return id_equals(r, id); });
        if (match == run.end()) continue;
        found = &*match;  // valid until the next read, and no read follows
        break;
    }
    if (!found) return scan.error() ? edit_outcome::failed : edit_outcome::not_found;

    v = *found;
    const rcrd old = v;
    const off_t offset = scan.offset_of(*found);
    print_old_record();
    print_edit_menu();
    int nmber = read_edit_choice();
    if (nmber == go_back_choice) {
        print_line("\nPRESS ANY KEY TO GO BACK...");
        key_pause();
        return edit_outcome::went_back;
    }
    ask_changed_fields(nmber);
    const rcrd edited = v;
    if (rewrite_record(fp, offset, edited, old, v)) {
        v = old;
        return edit_outcome::failed;
    }
    return edit_outcome::edited;
}

// ---------------------------------------------------------------------------
// delete

// The deletion gate: exactly four keys, each answered by "*".
bool delete_gate_opens() {
    print_line("\nENTER PASSWORD");
    char passwords[4];
    {
        key_mode keys;
        for (char& key : passwords) {
            key = static_cast<char>(read_key());
            print("*");
        }
    }
    bool granted = delete_password_matches(std::string_view(passwords, sizeof passwords));
    explicit_bzero(passwords, sizeof passwords);
    return granted;
}

// One deletion: every record with the typed ID leaves the register. Returns
// false when the operation must go back to the menu.
bool delete_one() {
    print("\n\tENTER THE NAME OF PRISONER TO BE DELETED:");
    discard_pending_input();
    char f_name[15];
    read_line(f_name);

    auto fp = open_records_for_reading();
    if (!fp) {
        report_and_pause("\nTHE FILE DOES NOT EXIST", "\nPRESS ANY KEY TO GO BACK.");
        return false;
    }
    auto filetemporary = replacement_file::create(*fp);
    if (filetemporary) {
        print("\n\tENTER THE ID OF RECORD TO BE DELETED:");
        discard_pending_input();
        char id[16];
        read_line(id);
        auto failed = filetemporary->copy_all_but(*fp, id);
        if (!failed && filetemporary->left_out() == 0) {
            // Saying "deleted" here would report a failure as a success.
            filetemporary.reset();
            fp->close();
            print("\nNO RECORD HAS THIS ID: NOTHING WAS DELETED...");
            key_pause();
            return true;
        }
        if (!failed) failed = filetemporary->replace_records();
        if (!failed) {
            print("\nDELETED SUCCESFULLY...");
            flush_output();
            // The old register's blocks are freed as its last descriptor
            // closes, which on a large register takes a while: only once the
            // answer is on the screen. The new register is durable already.
            fp->close();
            key_pause();
            return true;
        }
    }
    // temp is gone and the register is as it was.
    filetemporary.reset();
    fp->close();
    report_and_pause("\nSYSTEM ERROR", "\nPRESS ANY KEY TO GO BACK");
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------

void add() {
    clear_screen();
    char anthr = 'Y';
    banner("\n\n\t\t***************************", "\t\t* WELCOME TO THE ADD MENU *",
           "\n\t\t***************************\n");
    print("\n\n\tENTER FIRST NAME OF PRISONER:\t");
    discard_pending_input();
    char f_name[30];
    read_line(f_name);

    auto fp = open_records_for_adding();
    if (!fp) {
        report_and_pause("\nSYSTEM ERROR...", "\nPRESS ANY KEY TO EXIT");
        return;
    }
    while (is_yes(anthr)) {
        add_one(*fp);
        print("\n\tADD ANOTHER RECORD...(Y/N) \t");
        discard_pending_input();
        anthr = static_cast<char>(read_key());
    }
    fp->close();
    print("\n\n\tPRESS ANY KEY TO EXIT...");
    key_pause();
}

void view() {
    clear_screen();
    banner("\n\n\t\t***************************", "\t\t   * LIST OF PRISONERS *",
           "\n\t\t***************************\n");
    auto fp = open_records_for_reading();
    if (!fp) {
        // Also for a link or anything but a regular file at filename: the
        // menu has this one text for a register it cannot read.
        print("\nTHE FILE DOES NOT EXIST");
        key_pause();
        return;
    }
    record_scanner scan(*fp);
    while (const rcrd* r = scan.next()) {
        v = *r;
        print_line("||NOTE:-PRESS ENTER KEY TO LOAD OTHER RECORDS||");
        print_record();
        key_pause();
        print_line("\n");
    }
    // A read error must not look like the end of the register.
    if (scan.error()) print("\nSYSTEM ERROR");
    fp->close();
    key_pause();
}

void search() {
    clear_screen();
    banner("\n\n\t\t*******************************", "\t\t* HERE IS THE SEARCHING MENU *",
           "\n\t\t*******************************\n");
    char options;
    do {
        print("\n\tENTER THE PRISONER NAME TO BE SEARCHED:");
        discard_pending_input();
        char f_name[14];
        read_line(f_name);

        if (auto fp = open_records_for_reading()) {
            print("\nENTER PRISONER ID:");
            char id[16];
            read_line(id);
            clear_screen();
            print("\nTHE WHOLE RECORD IS:");
            record_scanner scan(*fp);
            const std::string_view typed = id;
            for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
                for (const rcrd& r : run) {
                    if (!id_equals_ignoring_case(r, typed)) continue;
                    v = r;
                    print("\n");
                    print_record();
                    print("\n");
                }
            }
            // A read error must not look like "no such record".
            if (scan.error()) print("\nSYSTEM ERROR");
            fp->close();
        } else {
            print("\nTHE FILE DOES NOT EXIST");
        }
        print("\n\nWOULD YOU LIKE TO CONTINUE VIEWING...(Y/N):");
        discard_pending_input();
        options = read_char();
    } while (is_yes(options));
    key_pause();
}

void edit() {
    clear_screen();
    banner("\n\n\t\t*******************************", "\t\t* WELCOME TO THE EDITING MENU *",
           "\n\t\t*******************************\n");
    char answer;
    do {
        print("\n\tENTER THE PRISONER NAME TO BE EDITED:");
        discard_pending_input();
        char f_name[14];
        read_line(f_name);
        print("\n\tENTER ID:");
        char id[id_width];
        // A typed ID longer than any stored one matches nothing; cut to fit,
        // it could name another prisoner's record.
        bool fits = read_line(id);

        auto fp = open_records_for_editing();
        if (!fp) {
            print("\nTHE FILE DOES NOT EXIST");
            print("\nWOULD YOU LIKE TO TRY AGAIN...(Y/N)");
            answer = read_char();
            continue;
        }
        edit_outcome outcome = fits ? edit_found(*fp, id) : edit_outcome::not_found;
        fp->close();
        switch (outcome) {
            case edit_outcome::went_back:
                return;
            case edit_outcome::edited:
                clear_screen();
                print_line("\n\t\tEDITING COMPLETED...");
                print_line("--------------------");
                print_line("THE NEW RECORD IS:");
                print_line("--------------------");
                print_record();
                print("\n\n\tWOULD YOU LIKE TO EDIT ANOTHER RECORD.(Y/N)");
                break;
            case edit_outcome::not_found:
                print_line("\nTHE RECORD DOES NOT EXIST::");
                print("\nWOULD YOU LIKE TO TRY AGAIN...(Y/N)");
                break;
            case edit_outcome::failed:
                print_line("\nSYSTEM ERROR");
                print("\nWOULD YOU LIKE TO TRY AGAIN...(Y/N)");
                break;
        }
        answer = read_char();
    } while (is_yes(answer));
    print("\tPRESS ENTER TO EXIT EDITING MENU.");
    key_pause();
}

void delete_func() {
    clear_screen();
    char anthr = 'Y';
    banner("\n\n\t\t*************************", "\t\t* WELCOME TO DELETE MENU*",
           "\n\t\t*************************\n");
    if (!delete_gate_opens()) {
        print_line("\nSorry!Invalid password");
        end_program(0);
    }
    print_line("\n\t\t*ACCESS GRANTED*\n");
    while (is_yes(anthr)) {
        if (!delete_one()) return;
        print("\n\tDO YOU LIKE TO DELETE ANOTHER RECORD.(Y/N):");
        discard_pending_input();
        anthr = read_char();
    }
    print("\n\n\tPRESS ANY KEY TO EXIT...");
    key_pause();
}
