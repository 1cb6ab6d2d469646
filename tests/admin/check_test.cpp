// check: a sound register, every kind of damage it reports, and duplicate
// IDs among many records.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "admin_tool.hpp"
#include "register_image.hpp"

namespace {

using namespace register_image;

// The class adds nothing to its base; it gives the tests the suite name Admin. TEST_F makes a new
// fixture object for each test, so each one plants its own register before it runs check.
class Admin : public admin_tool_test {};

TEST_F(Admin, CheckOfASoundRegisterFindsNoProblem) {
    // Records made by records() count their IDs from P0, so record N carries ID P(N-1); the
    // expected numbers in later tests rest on this.
    plant(records(3));
    auto r = admin({"check"});
    EXPECT_EQ(r.out, "3 records, 0 problems\n");
    // Findings belong to standard output, so standard error stays empty here, and in the damaged
    // cases below too.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(exit_status(r), 0);
}

// Each case is a whole register as raw bytes, with the exact output and exit status it must give.
// Problems make the status 1, however many there are; a register with notes alone still ends with
// 0.
TEST_F(Admin, CheckReportsEachProblemOfADamagedRegister) {
    // The base for several cases: with_field gives back a changed record, and a1 itself stays as
    // it is, so it can serve again as the second or third holder of the same ID.
    const rcrd a1 = make_record("A1", "Ann");
    // Bytes after a NUL are no problem: other programs leave anything there.
    const rcrd junk_after_nul = with_field(make_record("J1", "Joe"), "pri_crime",
                                           std::string("theft\0", 6) + std::string(34, 'g'));
    struct {
        const char* name;
        // Strings holding a NUL are built with an explicit length, as in std::string("A1\0xy", 5);
        // without it the text would end at the NUL and the bytes after it would not be tested. The
        // fillers match their field widths exactly, such as 30 'N' for pri_name, so no room is
        // left for a NUL.
        std::string bytes;
        // Compared as a whole, so the order counts too: field and ID problems come first by
        // record, then duplicates by their first holder (P0 at record 1 before A1 at record 3),
        // then notes, then the summary.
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
         "note: 1 group of IDs differs only in case (IDs \"ab\", \"AB\": records 1, 3): search shows them "
         "together, edit and delete treat them apart\n"
         "3 records, 0 problems, 1 note (1 group of IDs differing only in case)\n",
         0},
        {"exact and case-only duplicates of one ID",
         bytes_of(make_record("aB", "x")) + bytes_of(make_record("Ab", "y")) +
             bytes_of(make_record("aB", "z")),
         "ID \"aB\" is stored 2 times: records 1, 3\n"
         "note: 1 group of IDs differs only in case (IDs \"aB\", \"Ab\": records 1, 2, 3): search shows them "
         "together, edit and delete treat them apart\n"
         "3 records, 1 problem, 1 note (1 group of IDs differing only in case)\n",
         1},
        {"bytes after the ID's NUL are no part of it",
         bytes_of(with_field(a1, "pri_id", std::string("A1\0xy", 5))) + bytes_of(a1),
         "ID \"A1\" is stored 2 times: records 1, 2\n2 records, 1 problem\n", 1},
    };
    for (const auto& c : cases) {
        // Names the case in a failure message, since all the cases share the same expectations.
        SCOPED_TRACE(c.name);
        plant(c.bytes);
        auto r = admin({"check"});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(exit_status(r), c.status);
        // check only reads: the damaged register must be the same, byte for byte, after the run.
        EXPECT_EQ(stored(), c.bytes);
    }
}

// Enough records for the pass to run in two parts where there are two
// processors: problems on both sides, in record order.
TEST_F(Admin, CheckFindsADuplicateAmongManyRecords) {
    // A part needs at least 16 runs. The plan test puts a million records in 489 runs, so a run is
    // at most 2049 records, and 70000 records exceed the 32 runs that two parts need. A much
    // smaller count would leave the pass in one part.
    std::string bytes = records(70000);
    // The twin becomes record 70001, while the first P31337 is record 31338. With two parts they
    // fall in different ones, so the duplicate shows only when the IDs of both parts are brought
    // together.
    bytes += bytes_of(make_record("P31337", "twin"));
    for (std::size_t number : {100, 69000}) {
        // Record numbers start at 1 and pri_name follows the 10 bytes of the ID, so record 100's
        // name begins at 99 * record_size + 10. Replacing 30 bytes by 30 keeps the later records
        // in place.
        bytes.replace((number - 1) * record_size + 10, 30, std::string(30, 'N'));
    }
    plant(bytes);
    auto r = admin({"check"});
    EXPECT_EQ(r.out, "record 100 (ID \"P99\"): field pri_name has no NUL within its 30 bytes\n"
                     "record 69000 (ID \"P68999\"): field pri_name has no NUL within its 30 bytes\n"
                     "ID \"P31337\" is stored 2 times: records 31338, 70001\n"
                     "70001 records, 3 problems\n");
    EXPECT_EQ(exit_status(r), 1);
}

// Every record under one ID: its holders are far more than the room set
// aside for any one bucket of IDs, in each of the pass's parts.
TEST_F(Admin, CheckNamesEveryHolderOfAnIdStoredInEveryRecord) {
    const int count = 70000;
    std::string bytes;
    std::string holders;
    for (int i = 1; i <= count; ++i) {
        bytes += bytes_of(make_record("P7", "same"));
        // Builds "1, 2, ..., 70000", with no separator before the first number.
        holders += (i == 1 ? "" : ", ") + std::to_string(i);
    }
    plant(bytes);
    auto r = admin({"check"});
    // The list of holders is not cut short, unlike the lists in summed notes, and one ID counts as
    // one problem however many records hold it.
    EXPECT_EQ(r.out, "ID \"P7\" is stored 70000 times: records " + holders +
                         "\n70000 records, 1 problem\n");
    EXPECT_EQ(exit_status(r), 1);
}

// Notes, not problems: an end date not understood (a blank one is no
// date at all and says nothing), and a punishment that ends before it
// starts; numeric dates are read with --date-order only. --all-notes
// gives each on its own line.
TEST_F(Admin, CheckNotesEndDatesNotUnderstoodAndEndsBeforeStarts) {
    // The two field names differ only at the end: pri_punishments holds the start date and
    // pri_punishmented the end date. Swapping them would turn the A5 case around.
    const auto dated = [](const std::string& id, std::string_view start, std::string_view end) {
        return bytes_of(with_field(with_field(make_record(id, "Ann"), "pri_punishments", start), "pri_punishmented", end));
    };
    // A3 is not understood without --date-order, although 31 could only be a day. A5 shows that a
    // start with its month written out needs no order. A6 ends in an escape byte, which must be
    // printed as ^[.
    plant(dated("A1", "2024-01-01", "2025-01-20") + dated("A2", "", "01/02/2025") + dated("A3", "", "31/02/2025") +
          dated("A4", "", "") + dated("A5", "1 March 2024", "2023-06-30") + dated("A6", "", "soon\x1b"));
    const std::string counted = "6 records, 0 problems, 4 notes (3 end dates not understood, 1 punishment ending "
                                "before it starts)\n";
    auto checked = admin({"check"});
    EXPECT_EQ(exit_status(checked), 0) << checked.out;
    // Summed notes are grouped by kind, so record 6 is named with the other end dates, ahead of
    // record 5.
    EXPECT_EQ(checked.out,
              "note: 3 records have an end date that is not understood (record 2, ID \"A2\", pri_punishmented "
              "\"01/02/2025\"; record 3, ID \"A3\", pri_punishmented \"31/02/2025\"; record 6, ID \"A6\", "
              "pri_punishmented \"soon^[\"): --all-notes says why for each\n"
              "note: 1 record has a punishment that ends before it starts (record 5, ID \"A5\", ends 2023-06-30, "
              "starts 2024-03-01)\n" +
                  counted);
    auto every = admin({"check", "--all-notes"});
    // With --all-notes the order is by record instead, so record 5 comes between 3 and 6, and the
    // reason for each date is given.
    EXPECT_EQ(every.out,
              "note: record 2 (ID \"A2\"): the end date \"01/02/2025\" is not understood (day and month order "
              "unknown (--date-order))\n"
              "note: record 3 (ID \"A3\"): the end date \"31/02/2025\" is not understood (day and month order "
              "unknown (--date-order))\n"
              "note: record 5 (ID \"A5\"): the punishment ends (2023-06-30) before it starts (2024-03-01)\n"
              "note: record 6 (ID \"A6\"): the end date \"soon^[\" is not understood (not a date)\n" +
                  counted);
    // Day first, 01/02/2025 is 1 February and its note goes away, while 31/02/2025 is still
    // refused, now because February has no such day.
    auto day_first = admin({"check", "--date-order", "dmy", "--all-notes"});
    EXPECT_NE(day_first.out.find("note: record 3 (ID \"A3\"): the end date \"31/02/2025\" is not understood (no such day)\n"),
              std::string::npos) << day_first.out;
    // The search relies on the --all-notes form "record 2 (ID"; the summed form has a comma after
    // the number and would not match.
    EXPECT_EQ(day_first.out.find("record 2 "), std::string::npos);
}

// Many notes of every kind among problems: a line for each kind with its
// count and first five records, every one with --all-notes, none with
// --quiet; the problems and the summary line are the same in all three.
TEST_F(Admin, CheckSumsUpManyNotesByKind) {
    std::string bytes;
    for (int i = 1; i <= 40; ++i) {
        rcrd r = with_field(make_record("D" + std::to_string(i), "Ann"), "pri_punishmented", "later");
        // Every tenth record is replaced whole: record 10 becomes d9, a case twin of D9 in record
        // 9, and loses the "later" end date. That leaves 36 such dates, 4 groups and 4 bad names,
        // since a lone \xe9 at the end of a name is not valid UTF-8.
        if (i % 10 == 0) r = with_field(make_record("d" + std::to_string(i - 1), "Twin"), "pri_name", "Ren\xe9");
        bytes += bytes_of(r);
    }
    // The one real problem comes last, as record 41, and it alone makes the exit status 1.
    bytes += bytes_of(make_record("", "no ID"));
    plant(bytes);
    const std::string problem = "record 41: the ID is empty\n";
    const std::string counted = "41 records, 1 problem, 44 notes (4 groups of IDs differing only in case, 36 end "
                                "dates not understood, 4 records not valid UTF-8)\n";
    auto summed = admin({"check"});
    EXPECT_EQ(exit_status(summed), 1);
    // Only the end dates exceed five records, so only that list is cut: 36 less the 5 named leaves
    // "31 more".
    EXPECT_EQ(summed.out,
              problem +
                  "note: 4 groups of IDs differ only in case (IDs \"D9\", \"d9\": records 9, 10; IDs \"D19\", "
                  "\"d19\": records 19, 20; IDs \"D29\", \"d29\": records 29, 30; IDs \"D39\", \"d39\": records 39, "
                  "40): search shows them together, edit and delete treat them apart\n"
                  "note: 36 records have an end date that is not understood (record 1, ID \"D1\", pri_punishmented "
                  "\"later\"; record 2, ID \"D2\", pri_punishmented \"later\"; record 3, ID \"D3\", pri_punishmented "
                  "\"later\"; record 4, ID \"D4\", pri_punishmented \"later\"; record 5, ID \"D5\", pri_punishmented "
                  "\"later\"; and 31 more): --all-notes says why for each\n"
                  "note: 4 records have a field that is not valid UTF-8 (record 10, ID \"d9\", pri_name; record 20, ID "
                  "\"d19\", pri_name; record 30, ID \"d29\", pri_name; record 40, ID \"d39\", pri_name): export "
                  "--format jsonl, sqlite and postgresql need --encoding ENC, the register's 8-bit encoding (cp1252, "
                  "latin1, ...)\n" +
                  counted);
    auto every = admin({"check", "--all-notes"});
    EXPECT_NE(every.out.find(problem), std::string::npos) << every.out;  // in record order among the notes
    // 47 lines: the problem, 36 end dates, 4 groups, 4 names, the advice and the summary.
    EXPECT_EQ(std::count(every.out.begin(), every.out.end(), '\n'), 1 + 36 + 4 + 4 + 1 + 1);  // the UTF-8 advice once
    EXPECT_NE(every.out.find("note: record 40 (ID \"d39\"): field pri_name is not valid UTF-8\n"), std::string::npos);
    EXPECT_TRUE(every.out.ends_with(counted));
    auto quiet = admin({"check", "--quiet"});
    // --quiet drops the note lines, yet the summary still counts all 44 notes.
    EXPECT_EQ(quiet.out, problem + counted);
    EXPECT_EQ(exit_status(quiet), 1);
    // The two options ask for opposite things, so using them together ends with status 2, apart
    // from the 1 that means problems were found.
    EXPECT_EQ(exit_status(admin({"check", "--quiet", "--all-notes"})), 2);
}

}  // namespace
