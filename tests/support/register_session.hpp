// A logged-in session of the program in a register directory of its own,
// driven through a pseudo-terminal, and the texts and record images the
// end-to-end tests check against.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "login.hpp"
#include "pty_session.hpp"
#include "scratch_dir.hpp"
#include "register_image.hpp"

namespace session {

inline constexpr std::string_view clear = "\x1b[H\x1b[2J\x1b[3J";

inline constexpr std::string_view main_banner =
    "\n\n\t***********************************\n"
    "\t\t*PRISONER RECORD*\n"
    "\t***********************************";

inline constexpr std::string_view menu =
    "\n\n\t\tMAIN MENU:"
    "\n\n\tADD RECORD\t[1]"
    "\n\tSEARCH RECORD\t[2]"
    "\n\tEDIT RECORD\t[3]"
    "\n\tVIEW RECORD\t[4]"
    "\n\tDELETE RECORD\t[5]"
    "\n\tEXIT\t\t[6]"
    "\n\n\tENTER YOUR CHOICE:";

using register_image::fields;
using register_image::record_bytes;

inline fields sample_fields(const std::string& name) {
    return {name,       "male",       "33",         "80 kg",      "180 cm",    "brown",
            "blue",     "theft",      "Leeds",      "Crown Court", "A. Lawyer", "3 years",
            "2024-01-10", "2027-01-10", "Mary Smith", "sister",     "0113 496 0000"};
}

// Offsets and widths of the shown fields in the stored record, screen order.
inline constexpr const auto& stored_at = register_image::field_at;

// The standard listing of a record.
inline std::string listing(const fields& f) {
    std::string text;
    for (std::size_t i = 0; i < f.size(); ++i) {
        text += std::string(register_image::listing_labels[i]) + f[i];
    }
    return text;
}

// The edit screen's old record.
inline std::string old_listing(const fields& f) {
    static constexpr std::array<std::string_view, 17> labels = {
        "\nPRISONER'S NAME: ",
        "\nPRISONER'S GENDER: ",
        "\nPRISONER'S AGE: ",
        "\nPRISONER'S WEIGHT: ",
        "\nPRISONER'S HEIGHT: ",
        "\nPRISONER'S HAIRCOLOR: ",
        "\nPRISONER'S EYECOLOR: ",
        "\nPRISONER'S CRIME: ",
        "\nTHE PLACE WHERE THE PRISONER WAS CONVICTED: ",
        "\nCOURT: ",
        "\nPRISONER'S LAWYER: ",
        "\nPRISONER'S CONVICTION: ",
        "\nTHE DATE PUNISHMENT STARTED AT: ",
        "\nTHE DATE PUNISHMENT ENDS AT: ",
        "\nPRISONER'S EMERGENCY CONTACT: ",
        "\nRELATION OF EMERGENCY CONTACT WITH PRISONER: ",
        "\nEMERGENCY CONTACT'S PHONE NUMBER: ",
    };
    std::string text = "\nYOUR OLD RECORD WAS AS:";
    for (std::size_t i = 0; i < labels.size(); ++i) text += std::string(labels[i]) + f[i];
    return text;
}

// The confirmation after an edit, on a cleared screen.
inline std::string completed(const fields& f) {
    return std::string(clear) +
           "\n\t\tEDITING COMPLETED...\n--------------------\nTHE NEW RECORD IS:\n"
           "--------------------\n" +
           listing(f) + "\n\n\tWOULD YOU LIKE TO EDIT ANOTHER RECORD.(Y/N)";
}

inline constexpr const char* user = "jail";
inline constexpr const char* password = "open";

// Sets the login of a register directory with the login tool.
inline void set_login(const scratch_dir& dir) {
    auto result = run_script(dir.path(), std::string(user) + "\n" + password + "\n",
                             {PRISONER_PASSWD_BIN});
    ASSERT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << result.err;
}

// Sets the same login straight into login.conf with a hash of the lowest
// cost, for tests that log in or open the deletion gate many times.
inline void set_quick_login(const scratch_dir& dir) {
    auto problem = store_settings({user, register_image::quick_password_hash(password)},
                                  dir.file(settings_file_name).c_str());
    ASSERT_FALSE(problem) << *problem;
}

// Logs a program just started in, through the welcome; leaves it at the
// main menu, with the screen up to there taken.
inline void log_in(pty_session& program) {
    program.type(std::string(user) + "\r");
    program.type(std::string(password) + "\r");
    program.type("k");
    program.wait_for_input();
    program.take();
}

// A register directory of the test's own: records planted before a program
// runs and read back after.
class register_dir : public testing::Test {
protected:
    std::string records_file() const { return dir.file("filename"); }
    std::string stored() const { return read_file(records_file()); }
    void plant(const std::string& bytes) const { write_file(records_file(), bytes); }

    scratch_dir dir;
};

// A register directory with its login set; records can be planted before
// the program starts.
class register_test : public register_dir {
protected:
    void SetUp() override { set_login(dir); }

    // Starts the program and logs in; leaves it at the main menu, with the
    // screen up to there taken.
    void start() {
        program = std::make_unique<pty_session>(dir.path());
        log_in(*program);
    }

    // Types keys and returns what the screen shows until the program waits
    // for input again.
    std::string answer(std::string_view keys) {
        program->type(keys);
        program->wait_for_input();
        return program->take();
    }

    // Types keys the program ends on, and returns its wait status.
    int answer_last(std::string_view keys) {
        program->type(keys);
        return program->wait_exit();
    }

    // Leaves through menu choice 6 and checks the program ends with status 0.
    void leave() {
        answer("6\r");
        int status = answer_last("k");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // Adds one record through the add menu, from the main menu back to it.
    void add_record(const std::string& id, const fields& f) {
        answer("1\r");
        answer("first\r");
        answer(id + "\r");
        answer_fields(f);
    }

    // Answers the add screen's seventeen questions after the ID, adds no
    // other record and goes back to the main menu.
    void answer_fields(const fields& f) {
        for (const std::string& text : f) answer(text + "\r");
        answer("n");
        answer("k");
    }

    std::unique_ptr<pty_session> program;
};

}  // namespace session
