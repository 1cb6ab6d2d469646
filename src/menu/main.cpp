#include "main.hpp"

#include <cstdio>
#include <optional>

#include "author_mark.hpp"
#include "console.hpp"
#include "login.hpp"
#include "operations.hpp"
#include "register_directory.hpp"
#include "storage.hpp"

namespace {

constexpr const char* publisher_address = "https://prisoner-record.example.org";

// Each choice with the least role that may take it, and what an operator
// of a lesser role is told instead.
struct menu_entry {
    int choice;
    void (*run)();
    operator_role least;
    std::string_view refused;
};

constexpr menu_entry menu[] = {
    {1, add, operator_role::clerk, "\nTHIS OPERATOR MAY NOT ADD RECORDS..."},
    {2, search, operator_role::viewer, {}},
    {3, edit, operator_role::clerk, "\nTHIS OPERATOR MAY NOT EDIT RECORDS..."},
    {4, view, operator_role::viewer, {}},
    {5, delete_func, operator_role::supervisor, "\nTHIS OPERATOR MAY NOT DELETE RECORDS..."},
    {6, leave, operator_role::viewer, {}},
};

// The logged-in operator's role; a viewer's before the login admits one.
operator_role logged_in_role() {
    const auto admitted = logged_in_operator();
    return admitted ? admitted->role : operator_role::viewer;
}

void print_menu() {
    print("\n\n\t\tMAIN MENU:");
    print("\n\n\tADD RECORD\t[1]");
    print("\n\tSEARCH RECORD\t[2]");
    print("\n\tEDIT RECORD\t[3]");
    print("\n\tVIEW RECORD\t[4]");
    print("\n\tDELETE RECORD\t[5]");
    print("\n\tEXIT\t\t[6]");
    print("\n\n\tENTER YOUR CHOICE:");
}

void run_choice(std::optional<int> ch) {
    if (!ch) discard_pending_input();  // not a number: the rest of the line goes
    for (const menu_entry& entry : menu) {
        if (!ch || *ch != entry.choice) continue;
        if (logged_in_role() < entry.least) {
            print(entry.refused);
            key_pause();
        } else {
            entry.run();
        }
        return;
    }
    print("\nYOU ENTERED WRONG CHOICE.");
    print("\nPRESS ANY KEY TO TRY AGAIN");
    key_pause();
}

// One session per register (storage.hpp): the lock is held until the
// program ends.
bool lock_register() {
    static session_attempt held = session_lock::try_take();
    if (held.lock) return true;
    if (held.busy) {
        std::fprintf(stderr,
                     "prisoner-record: another session is already using the register in "
                     "this directory; try again once it has ended.\n");
        if (auto holder = session_lock_holder()) {
            std::fprintf(stderr, "prisoner-record: %s.\n", holder_sentence(*holder).c_str());
        }
    } else {
        std::fprintf(stderr, "prisoner-record: %s\n", held.error->message().c_str());
    }
    return false;
}

// The logged-in operator named in the register directory for the history's
// watcher, until the program ends. Without it (the mark could not be
// made) the session's changes are recorded with no author.
void mark_the_operator() {
    const auto admitted = logged_in_operator();
    if (!admitted) return;
    io_error error;
    static std::optional<author_mark> mark =
        author_mark::put({change_author::kind::operator_name, admitted->login_user}, error);
}

}  // namespace

void main_menu() {
    for (;;) {
        print_menu();
        run_choice(read_number());
        clear_screen();
    }
}

void leave() {
    clear_screen();
    print("\n\n\t\tTHANK YOU FOR USING THIS SOFTWARE \n\t\t THIS PROJECT IS BROUGHT TO YOU BY ");
    print(publisher_address);
    print(" ");
    key_pause();
    end_program(0);
}

int main() {
    console_start();
    // A deletion cut short by end of input or a signal leaves no `temp`.
    at_program_end(remove_unfinished_files);
    // Others who could change the directory could replace the register.
    if (auto problem = register_directory_problem()) {
        std::fprintf(stderr, "prisoner-record: %s.\n", problem->c_str());
        return 1;
    }
    if (!lock_register()) return 1;
    // Under the lock no other session is deleting, so a temp here is left
    // over from a crash.
    remove_temp_file();

    settings_result settings = load_settings();
    if (!settings.settings) {
        std::fprintf(stderr, "%s\n", settings.error.c_str());
        return 1;
    }
    use_operators(std::move(settings.operators));
    login_system();
    mark_the_operator();

    print_line("\n\n\t***********************************");
    print_line("\t\t*PRISONER RECORD*");
    print("\t***********************************");
    main_menu();
}
