// The admin tool end to end: the built program run on planted registers,
// its standard output, standard error and exit status; and its snapshots
// taken while a session works in the same register.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "login.hpp"
#include "record.hpp"
#include "register_image.hpp"
#include "register_session.hpp"
#include "storage.hpp"

namespace {

using namespace register_image;

// A program ended by a signal gives -1, which matches none of the statuses the tests expect, so a
// crash can't pass for an ordinary failure.
int exit_status(const script_result& r) { return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; }

// GoogleTest builds a new fixture for each test, so every test starts with an empty register
// directory apart from copies. No register exists until a test plants one, which the test of a
// missing register relies on.
class Admin : public testing::Test {
protected:
    // Backups go into a directory of their own: never into a register's.
    Admin() { mkdir(dir.file("copies").c_str(), 0700); }

    // Runs the tool in the register directory.
    script_result admin(std::vector<std::string> args) const {
        // The tool runs with the register directory as its working directory, so relative paths
        // such as copies/copy in the arguments are taken from there.
        args.insert(args.begin(), PRISONER_ADMIN_BIN);
        return run_script(dir.path(), "", std::move(args));
    }
    void plant(const std::string& bytes) const { write_file(dir.file(records_file_name), bytes); }
    std::string stored() const { return read_file(dir.file(records_file_name)); }

    scratch_dir dir;
};

// Works on its own copy of the record and writes raw bytes at the field's offset. The field is
// zeroed first, so a shorter value is followed by NULs; a value as long as the field leaves no NUL
// at all, as 30 bytes in pri_name do; a longer one is cut. A name that matches no field returns
// the record unchanged.
rcrd with_field(rcrd r, std::string_view name, std::string_view bytes) {
    for (const stored_field& f : record_fields) {
        if (f.name != name) continue;
        char* data = reinterpret_cast<char*>(&r) + f.offset;
        std::memset(data, 0, f.width);
        std::memcpy(data, bytes.data(), std::min(bytes.size(), f.width));
    }
    return r;
}

// ---------------------------------------------------------------------------
// check

TEST_F(Admin, CheckOfASoundRegisterFindsNoProblem) {
    plant(records(3));
    auto r = admin({"check"});
    EXPECT_EQ(r.out, "3 records, 0 problems\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(exit_status(r), 0);
}

TEST_F(Admin, CheckReportsEachProblemOfADamagedRegister) {
    const rcrd a1 = make_record("A1", "Ann");
    // Bytes after a NUL are no problem: other programs leave anything there.
    const rcrd junk_after_nul = with_field(make_record("J1", "Joe"), "pri_crime",
                                           std::string("theft\0", 6) + std::string(34, 'g'));
    // Record numbers count from 1 and records(2) holds P0 and P1. So in "exact duplicates" A1 is
    // record 3, the second P0 is record 4 and the other two A1s are 5 and 6. Each ID stored more
    // than once counts as one problem however many holders it has, which gives 2 problems there. A
    // note about case adds nothing to the count and leaves the status at 0.
    struct {
        const char* name;
        std::string bytes;
        std::string out;
        int status;
    } cases[] = {
        {"trailing piece", records(2) + std::string(100, 'x'),
         "a trailing piece of 100 bytes after record 2 is not a record\n"
         "2 records, 1 problem\n",
         1},
        {"only a piece", std::string(10, '\0'),
         "a trailing piece of 10 bytes after the start of the file is not a record\n"
         "0 records, 1 problem\n",
         1},
        {"fields without a NUL, the ID shown safely",
         bytes_of(a1) +
             bytes_of(with_field(with_field(make_record("B\x1b[2J", "x"), "pri_name",
                                            std::string(30, 'N')),
                                 "pri_emergence", std::string(20, '9'))) +
             bytes_of(with_field(a1, "pri_id", "LONGID0123")),
         "record 2 (ID \"B^[[2J\"): field pri_name has no NUL within its 30 bytes\n"
         "record 2 (ID \"B^[[2J\"): field pri_emergence has no NUL within its 20 bytes\n"
         "record 3 (ID \"LONGID0123\"): field pri_id has no NUL within its 10 bytes\n"
         "3 records, 3 problems\n",
         1},
        {"empty IDs", bytes_of(make_record("", "x")) + bytes_of(a1) + bytes_of(make_record("", "y")),
         "record 1: the ID is empty\nrecord 3: the ID is empty\n3 records, 2 problems\n", 1},
        {"exact duplicates", records(2) + bytes_of(a1) + bytes_of(make_record("P0", "again")) +
                                 bytes_of(a1) + bytes_of(a1),
         "ID \"P0\" is stored 2 times: records 1, 4\n"
         "ID \"A1\" is stored 3 times: records 3, 5, 6\n"
         "6 records, 2 problems\n",
         1},
        {"case only: a note, no problem",
         bytes_of(make_record("ab", "x")) + bytes_of(junk_after_nul) + bytes_of(make_record("AB", "y")),
         "note: IDs \"ab\", \"AB\" differ only in case (records 1, 3): search shows them "
         "together, edit and delete treat them apart\n"
         "3 records, 0 problems\n",
         0},
        {"exact and case-only duplicates of one ID",
         bytes_of(make_record("aB", "x")) + bytes_of(make_record("Ab", "y")) +
             bytes_of(make_record("aB", "z")),
         "ID \"aB\" is stored 2 times: records 1, 3\n"
         "note: IDs \"aB\", \"Ab\" differ only in case (records 1, 2, 3): search shows them "
         "together, edit and delete treat them apart\n"
         "3 records, 1 problem\n",
         1},
        {"bytes after the ID's NUL are no part of it",
         bytes_of(with_field(a1, "pri_id", std::string("A1\0xy", 5))) + bytes_of(a1),
         "ID \"A1\" is stored 2 times: records 1, 2\n2 records, 1 problem\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plant(c.bytes);
        auto r = admin({"check"});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(exit_status(r), c.status);
        // check must only read: even a damaged register has to come out byte for byte as it was
        // planted.
        EXPECT_EQ(stored(), c.bytes);
    }
}

TEST_F(Admin, CheckFindsADuplicateAmongManyRecords) {
    // The IDs run from P0 while record numbers run from 1, so P31337 is record 31338 and the twin
    // added after 50000 records is record 50001.
    std::string bytes = records(50000);
    bytes += bytes_of(make_record("P31337", "twin"));
    plant(bytes);
    auto r = admin({"check"});
    EXPECT_EQ(r.out, "ID \"P31337\" is stored 2 times: records 31338, 50001\n"
                     "50001 records, 1 problem\n");
    EXPECT_EQ(exit_status(r), 1);
}

// Every record under one ID: its holders are far more than the room set
// aside for any one bucket of IDs.
TEST_F(Admin, CheckNamesEveryHolderOfAnIdStoredInEveryRecord) {
    const int count = 40000;
    std::string bytes;
    std::string holders;
    // The expected list is built beside the register, with no separator before the first number.
    // The output has to name all 40000 holders in order, with none left out or shortened.
    for (int i = 1; i <= count; ++i) {
        bytes += bytes_of(make_record("P7", "same"));
        holders += (i == 1 ? "" : ", ") + std::to_string(i);
    }
    plant(bytes);
    auto r = admin({"check"});
    EXPECT_EQ(r.out, "ID \"P7\" is stored 40000 times: records " + holders +
                         "\n40000 records, 1 problem\n");
    EXPECT_EQ(exit_status(r), 1);
}

TEST_F(Admin, EveryCommandReportsAMissingOrUnreadableRegister) {
    for (auto args : std::vector<std::vector<std::string>>{
             {"check"}, {"find", "x"}, {"backup", "copies/copy"}}) {
        SCOPED_TRACE(args[0]);
        auto r = admin(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "prisoner-record-admin: cannot open filename: No such file or directory.\n");
        EXPECT_EQ(exit_status(r), 1);
        // A backup that can't open its source must not leave a target behind, not even an empty
        // one.
        EXPECT_FALSE(file_exists(dir.file("copies/copy")));
    }
    // A directory, and a FIFO that would hold a blocking open.
    for (int (*make)(const char*, mode_t) : {mkdir, mkfifo}) {
        // mkdir and mkfifo take the same arguments, so one loop makes both kinds. A blocking open
        // of the FIFO for reading would wait for a writer that never comes, and the test would
        // hang here.
        ASSERT_EQ(make(dir.file(records_file_name).c_str(), 0700), 0);
        auto r = admin({"check"});
        EXPECT_EQ(r.err, "prisoner-record-admin: filename is not a regular file.\n");
        EXPECT_EQ(exit_status(r), 1);
        // remove() deletes an empty directory as well as a FIFO, so the name is free for the next
        // round.
        ASSERT_EQ(::remove(dir.file(records_file_name).c_str()), 0);
    }
}

// ---------------------------------------------------------------------------
// find

class Find : public Admin {
protected:
    // The four records hold "smith" in different places: A1 as a word in the name, B2 in capitals
    // inside a longer name, C3 in the crime, and D4 only behind the NUL in pri_lawyer, where no
    // search may find it.
    void SetUp() override {
        plant(bytes_of(record("A1", "John Smith", "33", "theft", "2027-01-10")) +
              bytes_of(record("B2", "Mary SMITHSON", "41", "fraud", "2030-05-01")) +
              bytes_of(record("C3", "Ann Lee", "29", "arson of smithy", "2025-12-31")) +
              bytes_of(with_field(record("D4", "Bob Stone", "50", "th", "2026-01-01"), "pri_lawyer",
                                  std::string("none\0smith", 10))));
    }
    static rcrd record(const std::string& id, const std::string& name, const std::string& age,
                       const std::string& crime, const std::string& ends) {
        return with_field(with_field(with_field(make_record(id, name), "pri_age", age),
                                     "pri_crime", crime),
                          "pri_punishmented", ends);
    }
};

// A match in any field prints the same columns, so C3 appears although its name doesn't match. D4
// is missing because its "smith" lies after a NUL.
TEST_F(Find, PrintsTheMatchingRecordsInAlignedColumns) {
    auto r = admin({"find", "smith"});
    EXPECT_EQ(r.out,
              "1  A1         John Smith                     33     theft"
              "                                    2027-01-10\n"
              "2  B2         Mary SMITHSON                  41     fraud"
              "                                    2030-05-01\n"
              "3  C3         Ann Lee                        29     arson of smithy"
              "                          2025-12-31\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(exit_status(r), 0);
}

TEST_F(Find, MatchesInsideOneFieldsTextIgnoringCaseOnly) {
    // "smithson41" would match only if B2's name and age were searched as one run of text, and
    // "nonesmith" only if the NUL in D4's pri_lawyer were skipped.
    struct {
        std::vector<std::string> args;
        std::string records;  // the record numbers found, one a line
    } cases[] = {
        {{"find", "SMITH"}, "123"},
        {{"find", "--field", "pri_name", "smith"}, "12"},
        {{"find", "--field", "pri_crime", "smith"}, "3"},
        {{"find", "--field", "pri_id", "b"}, "2"},
        {{"find", "j"}, "1"},
        {{"find", "2027-01-10"}, "1"},
        // Bytes after a field's NUL are no part of its text, and a match
        // never runs from one field into the next.
        {{"find", "none"}, "4"},
        {{"find", "nonesmith"}, ""},
        {{"find", "smithson41"}, ""},
        {{"find", "Stone"}, "4"},
        {{"find", "x"}, ""},
        // Every field holds the empty text.
        {{"find", ""}, "1234"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto r = admin(c.args);
        std::string numbers;
        // Takes the first character of each line as its record number, which is enough because the
        // register has four records. Every line must end in a newline: the last one puts `at` on
        // the output's size and ends the loop.
        for (std::size_t at = 0; at < r.out.size(); at = r.out.find('\n', at) + 1) {
            numbers += r.out[at];
        }
        EXPECT_EQ(numbers, c.records);
        // Finding nothing is no error: standard error stays empty and only the status, 1, tells it
        // from a match.
        EXPECT_EQ(exit_status(r), c.records.empty() ? 1 : 0);
        EXPECT_EQ(r.err, "");
    }
}

// A minimal reader of RFC 4180 text: rows of fields.
std::vector<std::vector<std::string>> read_csv(std::string_view text) {
    // Goes through the text once, with `quoted` telling whether a comma or line end is data or a
    // separator. A row is added only when its CR LF is reached, so text after the last CR LF is
    // not returned, and a test that counts rows notices a missing line end.
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            // Inside quotes, a doubled quote stands for one: "Smith, ""Jo""" reads back as Smith,
            // "Jo". The second quote is skipped so that it isn't taken for the closing one.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            // exchange hands over the finished field and leaves an empty one for the next, so two
            // commas in a row give an empty field.
            row.push_back(std::exchange(field, {}));
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            row.push_back(std::exchange(field, {}));
            rows.push_back(std::exchange(row, {}));
            ++i;
        } else {
            field += c;
        }
    }
    return rows;
}

TEST_F(Admin, FindsCsvReadsBackFieldForField) {
    // Every record has "smith" in its name, so a single search returns all three. Between them the
    // fields hold what a CSV writer has to quote or keep: commas, quotes, both kinds of line end,
    // blanks at the ends, UTF-8 and an empty value.
    const rcrd awkward[] = {
        with_field(with_field(with_field(make_record("Q,1", "Smith, \"Jo\""), "pri_crime",
                                         "  blanks at both ends  "),
                              "pri_lawyer", "line\nbreak\r\nx"),
                   "pri_emergence", "+44 113"),
        with_field(with_field(make_record("Q2", "Zo\xc3\xab Smith \xe6\x9d\x8e"), "pri_age", ""),
                   "pri_punishment", std::string(50, 'w')),  // no NUL: the whole width
        with_field(make_record("Q3", "=smith()"), "pri_gender", "\"\""),
    };
    std::string bytes;
    for (const rcrd& r : awkward) bytes += bytes_of(r);
    plant(bytes);

    auto r = admin({"find", "--format", "csv", "smith"});
    ASSERT_EQ(exit_status(r), 0) << r.err;
    auto rows = read_csv(r.out);
    // One header row and three records. If a line break inside a field were not quoted, the reader
    // would split its row and the count would be higher.
    ASSERT_EQ(rows.size(), 4u) << r.out;
    ASSERT_EQ(rows[0].size(), record_field_count);
    for (std::size_t f = 0; f < record_field_count; ++f) EXPECT_EQ(rows[0][f], record_fields[f].name);
    for (std::size_t i = 0; i < 3; ++i) {
        // The header is row 0, so record i is found in row i + 1. The sizes are asserted before
        // the fields are compared, because the loop indexes by field number.
        ASSERT_EQ(rows[i + 1].size(), record_field_count) << "row " << i + 1;
        for (std::size_t f = 0; f < record_field_count; ++f) {
            EXPECT_EQ(rows[i + 1][f], field_text(awkward[i], record_fields[f]))
                << "row " << i + 1 << ", " << record_fields[f].name;
        }
    }
    EXPECT_TRUE(r.out.ends_with("\r\n"));
}

TEST_F(Admin, FindOnATerminalShowsStoredTextSafelyAndCutToItsWidth) {
    // The ID and name hold escape sequences that a terminal would obey, one to set its title and
    // one to change colour. They must appear in caret form, ESC as ^[, BEL as ^G and DEL as ^?,
    // and their width must be counted in that form.
    plant(bytes_of(with_field(make_record("T\x1b]0;X\x07", "Ann \x1b[31mred \x7f"), "pri_crime",
                              std::string(39, 'c'))));
    pty_session program(dir.path(), {PRISONER_ADMIN_BIN, "find", "ann"});
    EXPECT_EQ(program.wait_exit(), 0);
    // Columns: the number, the ID (9), the name (29), the empty age (5),
    // then the crime, cut at the terminal's 80 columns.
    std::string line = "1  T^[]0;X^G  Ann ^[[31mred ^?" + std::string(13, ' ') + "  " +
                       std::string(5, ' ') + "  ";
    // The text before the crime takes 52 columns: 3 for the number and its gap, then 9, 29 and 5
    // for the ID, name and age, with 2 blanks after each. So 28 of the 39 letters fit.
    line += std::string(80 - line.size(), 'c');
    EXPECT_EQ(program.screen(), line + "\n");
    EXPECT_EQ(program.screen().find('\x1b'), std::string::npos);
}

TEST_F(Admin, FindThroughAPipeWritesTheStoredBytes) {
    const std::string name = "Ann \x1b[31mred";
    // The counterpart of the terminal test: when the output is a pipe, the escape byte must arrive
    // as stored, in the plain format and in CSV alike, so that other programs get the real data.
    plant(bytes_of(make_record("T1", name)));
    auto r = admin({"find", "ann"});
    EXPECT_NE(r.out.find(name), std::string::npos);
    auto csv = admin({"find", "--format", "csv", "ann"});
    // Row 1 is the first record after the header and column 1 the name. at() throws when either is
    // missing, so a short output fails the test instead of being read past its end.
    EXPECT_EQ(read_csv(csv.out).at(1).at(1), name);
}

// ---------------------------------------------------------------------------
// backup

TEST_F(Admin, BackupWritesAWholeCopyWithMode0600) {
    const std::string bytes = records(5000) + "piece";
    plant(bytes);
    // The old copy has mode 0644, so the check for 0600 below shows that --force replaces the mode
    // along with the contents.
    write_file(dir.file("copies/copy"), "old copy", 0644);
    auto r = admin({"backup", "--force", "copies/copy"});
    EXPECT_EQ(exit_status(r), 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "prisoner-record-admin: copied 5000 records and a trailing piece of 5 bytes to copies/copy.\n");
    EXPECT_EQ(read_file(dir.file("copies/copy")), bytes);
    struct stat st {};
    ASSERT_EQ(stat(dir.file("copies/copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(stored(), bytes);
    // Nothing is left beside it.
    auto listing = run_script(dir.path(), "", {"/bin/ls", "-A", ".", "copies"});
    EXPECT_EQ(listing.out, ".:\ncopies\nfilename\n\ncopies:\ncopy\n");
}

TEST_F(Admin, BackupRefusesWhatItCannotWriteAndKeepsTheOldCopy) {
    plant(records(3));
    write_file(dir.file("copies/copy"), "old copy");
    // "./filename" is there beside "filename" so that a comparison with the bare name alone would
    // not be enough. For the missing directory only the start of the message is given, as the loop
    // checks with starts_with.
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"backup", "filename"},
         "prisoner-record-admin: filename is a register's records file; a backup never writes onto a "
         "register (restore puts a backup back).\n"},
        {{"backup", "./filename"},
         "prisoner-record-admin: ./filename is a register's records file; a backup never writes onto a "
         "register (restore puts a backup back).\n"},
        {{"backup", "missing/copy"},
         "prisoner-record-admin: cannot write missing/copy: cannot open missing/copy."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        auto r = admin(c.args);
        EXPECT_EQ(exit_status(r), 1);
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // Checked after all the refusals: neither the register nor the earlier copy may have changed.
    EXPECT_EQ(stored(), records(3));
    EXPECT_EQ(read_file(dir.file("copies/copy")), "old copy");
}

// ---------------------------------------------------------------------------
// The command line

TEST_F(Admin, DashCWorksInTheRegisterDirectoryForEveryPath) {
    // The tool is started in another directory, so a target resolved before -C takes effect would
    // land there. The test looks in both places: the copy must be under the register directory and
    // not under the one it was started in.
    scratch_dir elsewhere;
    plant(records(2));
    auto r = run_script(elsewhere.path(), "",
                        {PRISONER_ADMIN_BIN, "-C", dir.path(), "backup", "copies/copy"});
    EXPECT_EQ(exit_status(r), 0) << r.err;
    EXPECT_EQ(read_file(dir.file("copies/copy")), records(2));
    EXPECT_FALSE(file_exists(elsewhere.file("copies/copy")));

    auto checked = run_script(elsewhere.path(), "", {PRISONER_ADMIN_BIN, "-C", dir.path(), "check"});
    EXPECT_EQ(checked.out, "2 records, 0 problems\n");

    auto missing = run_script(elsewhere.path(), "",
                              {PRISONER_ADMIN_BIN, "-C", dir.file("none"), "check"});
    EXPECT_EQ(exit_status(missing), 1);
    EXPECT_EQ(missing.err, "prisoner-record-admin: cannot work in " + dir.file("none") +
                               ": No such file or directory.\n");
}

TEST_F(Admin, UsageErrorsGiveStatus2AndOneLinePointingAtHelp) {
    plant(records(1));
    // These cover the ways a command line can be wrong: no command or an unknown one, an unknown
    // option, an option the command doesn't take, too few or too many arguments, a bad value, and
    // an option that lacks its value.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"--frobnicate", "check"},
        {"check", "extra"},
        {"check", "--field", "pri_name"},
        {"find"},
        {"find", "a", "b"},
        {"find", "--field", "pri_nom", "a"},
        {"find", "--format", "xml", "a"},
        {"find", "--format"},
        {"backup"},
        {"backup", "a", "b"},
        {"-C"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        auto r = admin(args);
        // Status 2 is kept for a wrong command line; a register with problems or a search without
        // a match gives 1, so scripts can tell them apart.
        EXPECT_EQ(exit_status(r), 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("prisoner-record-admin: ")) << r.err;
        EXPECT_NE(r.err.find("--help'."), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    auto unknown = admin({"frobnicate"});
    EXPECT_EQ(unknown.err,
              "prisoner-record-admin: unknown command 'frobnicate'; see 'prisoner-record-admin "
              "--help'.\n");
    // Once the command is known, the error points at that command's own help; the unknown command
    // above can only point at the general one.
    auto field = admin({"find", "--field", "pri_nom", "a"});
    EXPECT_NE(field.err.find("see 'prisoner-record-admin find --help'"), std::string::npos);
}

TEST_F(Admin, HelpAndVersionGoToStandardOutput) {
    auto help = admin({"--help"});
    EXPECT_EQ(exit_status(help), 0);
    for (std::string_view command : {"check", "find", "backup", "-C DIR", "--version"}) {
        EXPECT_NE(help.out.find(command), std::string::npos) << command;
    }
    for (std::string_view command : {"check", "find", "backup"}) {
        // Help for a command works without its arguments: find and backup would otherwise be
        // refused here for lacking them. No register is planted either, so help must not need one.
        auto r = admin({std::string(command), "--help"});
        EXPECT_EQ(exit_status(r), 0);
        EXPECT_NE(r.out.find("Usage: prisoner-record-admin " + std::string(command)),
                  std::string::npos)
            << r.out;
    }
    auto version = admin({"--version"});
    EXPECT_EQ(version.out, "prisoner-record-admin 1.0.0\n");
    EXPECT_EQ(exit_status(version), 0);
}

// ---------------------------------------------------------------------------
// Beside a session

class BesideASession : public Admin {
protected:
    void SetUp() override {
        // Stores the login that the sessions below type or read from a script: the name "jail" and
        // the password "open". Without it they would never get as far as the register.
        auto problem = store_settings({"jail", quick_password_hash("open")},
                                      dir.file(settings_file_name).c_str());
        ASSERT_FALSE(problem) << *problem;
    }
};

// The session holds the session lock all along: a command that took it
// would fail or wait, and none may change the register.
TEST_F(BesideASession, CommandsRunWhileTheSessionHoldsTheRegister) {
    plant(records(3) + bytes_of(make_record("P1", "twin")));
    pty_session program(dir.path());
    program.type("jail\r");
    program.type("open\r");
    program.type("k");
    // The session must be at rest before the register's state is taken; otherwise a change made
    // while logging in could be blamed on the admin commands.
    program.wait_for_input();
    struct stat before {};
    ASSERT_EQ(stat(dir.file(records_file_name).c_str(), &before), 0);

    auto checked = admin({"check"});
    EXPECT_EQ(checked.out, "ID \"P1\" is stored 2 times: records 2, 4\n4 records, 1 problem\n");
    auto found = admin({"find", "name 2"});
    EXPECT_EQ(exit_status(found), 0);
    EXPECT_EQ(found.out.substr(0, 5), "3  P2");
    auto backed_up = admin({"backup", "copies/copy"});
    EXPECT_EQ(exit_status(backed_up), 0) << backed_up.err;
    EXPECT_EQ(read_file(dir.file("copies/copy")), stored());

    struct stat after {};
    ASSERT_EQ(stat(dir.file(records_file_name).c_str(), &after), 0);
    // The same inode shows that the register was not replaced by another file, and the same
    // modification time, down to the nanosecond, that it was not written in place, even with equal
    // bytes.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(stored(), records(3) + bytes_of(make_record("P1", "twin")));

    // The session still owns its register, and leaves as ever.
    auto second = run_script(dir.path(), "", {PRISONER_RECORD_BIN});
    EXPECT_NE(second.err.find("another session"), std::string::npos);
    program.type("6\r");
    program.type("k");
    EXPECT_EQ(program.wait_exit(), 0);
}

// Starts argv in dir with standard input from the file `input` (or
// nothing), its output thrown away; returns its process ID.
pid_t spawn(const std::string& dir, std::vector<std::string> argv, const std::string& input = "") {
    // Returns without waiting, so the caller has to collect the process with waitpid or
    // wait_status. The child never returns from here: if a file can't be opened, the directory
    // can't be entered or the program can't be started, it leaves with status 127.
    pid_t pid = fork();
    if (pid != 0) return pid;
    int in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
    int null = open("/dev/null", O_WRONLY);
    if (in < 0 || null < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(in, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    // execv wants an array of pointers ended by a null. They point into argv, which is taken by
    // value so that its strings can be written to and live until the exec.
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

// Blocks until the process has ended. A test must have let go of any lock the process waits for
// before it calls this.
int wait_status(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits until the process sleeps in fcntl, where a lock is taken; false if
// it ends or runs on for 20 s without.
bool waits_for_lock(pid_t pid) {
    // Linux shows here the number of the system call a process is blocked in, followed by its
    // arguments. While the process runs, the text is a word instead, which atol turns into 0, so
    // only a real wait in fcntl matches.
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = read_file(path);
        if (text.empty()) return false;
        if (std::atol(text.c_str()) == SYS_fcntl) return true;
    }
    return false;
}

// An open-file-description lock on the whole of `filename`, as the session
// and the tool take it.
struct held_lock {
    // O_CLOEXEC matters to the tests: a lock of this kind lasts until every copy of its descriptor
    // is closed, so a program spawned while it is held would otherwise keep alive the very lock it
    // waits for. The file is opened for writing because an exclusive lock needs that. A start and
    // length of zero cover the file to its end, however far it grows.
    held_lock(const std::string& path, short type) : fd(open(path.c_str(), O_RDWR | O_CLOEXEC)) {
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        // F_OFD_SETLK fails at once instead of waiting, so a lock held by someone else shows as
        // taken == false, which the tests assert on.
        taken = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0;
    }
    // Closing the descriptor releases the lock, so the end of a test's block is the moment the
    // waiting program may go on.
    ~held_lock() { close(fd); }
    int fd;
    bool taken = false;
};

// A writer holds the exclusive lock while a record is half written: the
// backup waits for it and copies the whole record.
TEST_F(BesideASession, ASnapshotWaitsForAWriteInProgress) {
    plant(records(3));
    const std::string record = bytes_of(make_record("NEW", "whole"));
    // Declared outside the block because the process is collected only after the lock is gone.
    // Waiting for it inside would never end: the backup waits for the lock, and the test for the
    // backup.
    pid_t backup;
    {
        held_lock writing(dir.file(records_file_name), F_WRLCK);
        ASSERT_TRUE(writing.taken);
        // Writes the first 100 bytes of a fourth record, straight after the three planted ones. A
        // backup taken now would end in a trailing piece of 100 bytes.
        ASSERT_EQ(pwrite(writing.fd, record.data(), 100, off_t(3 * record_size)), 100);
        backup = spawn(dir.path(), {PRISONER_ADMIN_BIN, "backup", "copies/copy"});
        // Only when the backup is known to be waiting is the record finished. Without this step
        // the backup might start late, find a whole record and pass without ever having met the
        // lock.
        ASSERT_TRUE(waits_for_lock(backup));
        ASSERT_EQ(pwrite(writing.fd, record.data() + 100, record_size - 100,
                         off_t(3 * record_size + 100)),
                  ssize_t(record_size - 100));
    }
    EXPECT_EQ(wait_status(backup), 0);
    EXPECT_EQ(read_file(dir.file("copies/copy")), records(3) + record);
}

// A reader holds the shared lock: the session's add waits for it, and then
// goes on as ever.
TEST_F(BesideASession, AnAddWaitsForASnapshotToEnd) {
    plant(records(3));
    // The keys for one whole run: log in, add A1 with its fields, and leave. They come from a file
    // because the program is started by spawn, with no terminal to type into.
    std::string keys = "jail\nopen\nk1\nfirst\nA1\n";
    for (const std::string& text : session::sample_fields("Ann")) keys += text + "\n";
    write_file(dir.file("script"), keys + "nk6\nk");
    pid_t program;
    {
        held_lock reading(dir.file(records_file_name), F_RDLCK);
        ASSERT_TRUE(reading.taken);
        program = spawn(dir.path(), {PRISONER_RECORD_BIN}, dir.file("script"));
        ASSERT_TRUE(waits_for_lock(program));
        // The add is waiting for the lock at this point, so none of its bytes may be in the
        // register yet.
        EXPECT_EQ(stored(), records(3));
    }
    // The block's end has released the shared lock. The add then completes, and the session
    // carries on through the rest of its script to a normal exit.
    EXPECT_EQ(wait_status(program), 0);
    EXPECT_EQ(stored(), records(3) + session::record_bytes("A1", session::sample_fields("Ann")));
}

// A scripted session adds, edits and deletes in a loop on a large register
// while backups are taken over and over. Each backup must be a state the
// register passed through: iteration i adds N<i> (its name "added i"),
// edits its name to "edited i", then deletes the first base record, P<i>.
class SnapshotUnderLoad : public BesideASession {
protected:
    static constexpr int base_records = 30000;
    // Each iteration deletes one base record, so this must stay below base_records. state_of
    // depends on a P record being left at the front of the register.
    static constexpr int iterations = 40;

    static session::fields fields_of(const std::string& name) { return session::sample_fields(name); }
    static std::string added(int i) {
        return session::record_bytes("N" + std::to_string(i), fields_of("added " + std::to_string(i)));
    }
    static std::string edited(int i) {
        return session::record_bytes("N" + std::to_string(i), fields_of("edited " + std::to_string(i)));
    }

    // Builds the session's whole input: the login, then add, edit and delete for each i, then the
    // way out. The keys have to answer the program's prompts one for one, as a key too many or too
    // few shifts all that follow. In the delete step "open" runs straight into "name", with no
    // newline between them as there is at the login.
    static std::string script() {
        std::string keys = "jail\nopen\nk";
        for (int i = 0; i < iterations; ++i) {
            const std::string n = "N" + std::to_string(i);
            keys += "1\nfirst\n" + n + "\n";
            for (const std::string& text : fields_of("added " + std::to_string(i))) keys += text + "\n";
            keys += "nk";
            keys += "3\nname\n" + n + "\n1\nedited " + std::to_string(i) + "\nn\nk";
            keys += "5\nopenname\nP" + std::to_string(i) + "\nkn\nk";
        }
        return keys + "6\nk";
    }

    // The register after `deleted` whole iterations, with N<deleted> added
    // or edited when `pending` says so: 0 none, 1 added, 2 edited.
    std::string state(int deleted, int pending) const {
        // Deletions take records from the front and adds go to the end. So state(2, 1) is the base
        // from P2 on, then N0 and N1 as edited, then N2 as added.
        std::string bytes = base_.substr(static_cast<std::size_t>(deleted) * record_size);
        for (int i = 0; i < deleted; ++i) bytes += edited(i);
        if (pending == 1) bytes += added(deleted);
        if (pending == 2) bytes += edited(deleted);
        return bytes;
    }

    // Which state a copy is, or -1 when it is none of them.
    int state_of(const std::string& copy) const {
        // A copy that is no whole number of records was torn, and an empty one is no state either.
        // This check also makes sure there is a full record for the memcpy below to read.
        if (copy.size() % record_size != 0 || copy.size() < record_size) return -1;
        rcrd first;
        std::memcpy(&first, copy.data(), record_size);
        const std::string id(stored_id(first));
        if (id.empty() || id[0] != 'P') return -1;
        // The first record left tells how many were deleted: P7 at the front means that P0 to P6
        // are gone. Only the three states with that count then have to be built and compared, not
        // every state of the run.
        const int deleted = std::stoi(id.substr(1));
        for (int pending = 0; pending < 3; ++pending) {
            // The numbers rise in the order in which the session makes the states: with two
            // deleted and N2 edited it is 2 * 3 + 2 = 8, and the deletion that follows gives 3 * 3
            // + 0 = 9. The test relies on this to see whether a backup went back in time.
            if (copy == state(deleted, pending)) return deleted * 3 + pending;
        }
        return -1;
    }

    std::string base_ = records(base_records);
};

TEST_F(SnapshotUnderLoad, EveryBackupIsARegisterThatExistedAtOneMoment) {
    plant(base_);
    write_file(dir.file("script"), script());
    pid_t session = spawn(dir.path(), {PRISONER_RECORD_BIN}, dir.file("script"));

    std::vector<int> seen;
    int status = 0;
    // With WNOHANG, waitpid returns 0 as long as the session runs, so backups are taken until it
    // ends. The call that ends the loop also collects the process and fills in the status checked
    // below.
    for (int copies = 0; waitpid(session, &status, WNOHANG) == 0; ++copies) {
        // Two names take turns, so from the third backup on each one replaces an older copy, and
        // the directory never holds more than two.
        const std::string name = "copies/copy" + std::to_string(copies % 2);
        auto r = admin({"backup", "--force", name});
        ASSERT_EQ(exit_status(r), 0) << r.err;
        const int at = state_of(read_file(dir.file(name)));
        ASSERT_GE(at, 0) << "backup " << copies << " is no register the session made";
        if (!seen.empty()) {
            // Equal numbers are allowed, since two backups may fall between the same two changes;
            // a lower one would be an older register than one already seen.
            EXPECT_GE(at, seen.back()) << "a backup went back in time";
        }
        if (seen.empty() || seen.back() != at) seen.push_back(at);
    }
    // The script must have run to its normal end. Otherwise the register would have stopped at
    // some state on the way and the final comparison would mean little.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(stored(), state(iterations, 0));
    // The backups caught the register in many states, so they ran while
    // the session was busy.
    EXPECT_GE(seen.size(), 10u);
    // Forty iterations make three states each, and the untouched register is one more: 40 * 3 + 1
    // = 121.
    std::printf("[ backups caught %zu of the %d states ]\n", seen.size(), iterations * 3 + 1);
}

}  // namespace
