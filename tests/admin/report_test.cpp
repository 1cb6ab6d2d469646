// report through the built admin tool: each report's exact rows in CSV and
// JSON Lines on a small register with a fixed today, the section of end
// dates not understood, the table on a terminal and through a pipe, the
// page's escaping, and where a report may be written.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "admin_tool.hpp"
#include "register_image.hpp"

namespace {

using namespace register_image;

using field_map = std::map<std::string, std::string>;

// A record holding the named stored fields, the rest empty.
std::string record_bytes(const field_map& fields) {
    // Every byte starts as NUL, so a field the caller does not name reads as empty text, and a
    // value shorter than its field keeps NULs after it. Each value goes in at the offset and width
    // the stored layout gives for its name.
    std::string image(image_size, '\0');
    for (const auto& [name, value] : fields) put_text(image, place_of(name).offset, place_of(name).width, value);
    return image;
}

const std::string hostile_name = "<script>alert(1)</script>";
// The quote and angle bracket at the front would close an attribute before opening a tag of their
// own. The same quote makes CSV wrap the value and double it, so expected rows hold three quotes
// in a row.
const std::string hostile_crime = "\"><img src=x onerror=alert(1)>";

// Today is 2025-01-15 in every run: releases run to 2025-02-14.
std::string fixture() {
    // The place in this list is the record number the reports print, counted from 1. A1 to A3 end
    // within the window, in three spellings of a date; A4 ends after it, A5 and A9 before today.
    // A6, A7, A8 and A10 yield no date by default, and a day-first order helps only A6. Adding or
    // changing a record therefore shifts the expected rows of several tests.
    const std::vector<field_map> records = {
        {{"pri_id", "A1"}, {"pri_name", "Ann Lee"}, {"pri_age", "34"}, {"pri_gender", "Female"},
         {"pri_crime", "Theft"}, {"pri_punishments", "2024-01-01"}, {"pri_punishmented", "2025-01-20"}},
        {{"pri_id", "A2"}, {"pri_name", "Bob Ray"}, {"pri_age", "19"}, {"pri_gender", "Male"},
         {"pri_crime", "Fraud"}, {"pri_punishmented", "20 January 2025"}},
        {{"pri_id", "A3"}, {"pri_name", "Cy Dunn"}, {"pri_age", "45"}, {"pri_gender", "Male"},
         {"pri_crime", "Theft"}, {"pri_punishmented", "January 16, 2025"}},
        {{"pri_id", "A4"}, {"pri_name", "Dee Fox"}, {"pri_age", "x"}, {"pri_gender", "Male"},
         {"pri_crime", "Arson"}, {"pri_punishmented", "2025-03-01"}},
        {{"pri_id", "A5"}, {"pri_name", "Eve Gold"}, {"pri_age", "52"}, {"pri_gender", "Female"},
         {"pri_crime", "Theft"}, {"pri_punishmented", "2024-12-01"}},
        {{"pri_id", "A6"}, {"pri_name", "Finn Hart"}, {"pri_age", "27"}, {"pri_gender", "Male"},
         {"pri_crime", "Fraud"}, {"pri_punishmented", "01/02/2025"}},
        {{"pri_id", "A7"}, {"pri_name", "Gia Ives"}, {"pri_age", "33"}, {"pri_gender", "Female"},
         {"pri_crime", "Fraud"}, {"pri_punishmented", "31/02/2025"}},
        {{"pri_id", "A8"}, {"pri_name", "Hal Jones"}, {"pri_age", "61"}, {"pri_gender", "Male"},
         {"pri_crime", "Theft"}},
        {{"pri_id", "A9"}, {"pri_name", "Ida King"}, {"pri_age", "28"}, {"pri_gender", "Female"},
         {"pri_crime", "Arson"}, {"pri_punishments", "2024-01-01"}, {"pri_punishmented", "2023-06-30"}},
        {{"pri_id", "A10"}, {"pri_name", hostile_name}, {"pri_age", "40"}, {"pri_gender", "\x1b[31mred"},
         {"pri_crime", hostile_crime}, {"pri_punishmented", "soon"}},
    };
    std::string bytes;
    // A register is its record images end to end with nothing before or between them, so ten
    // records make ten times image_size bytes.
    for (const field_map& r : records) bytes += record_bytes(r);
    return bytes;
}

// A test that needs other records plants them over the fixture. Runs that should succeed quietly
// go through report(); those that should fail or say something on standard error call admin()
// directly, because report() counts both as failures.
class Report : public admin_tool_test {
protected:
    void SetUp() override { plant(fixture()); }

    // The report's standard output; it must succeed and say nothing.
    std::string report(std::vector<std::string> rest) {
        // The arguments are a copy, so adding to them leaves the caller's list alone: releases
        // --format csv becomes report releases --format csv --today 2025-01-15. Callers leave
        // --today out, as it is added here. The checks are EXPECTs, so the output comes back even
        // after a failed run.
        rest.insert(rest.begin(), "report");
        rest.insert(rest.end(), {"--today", "2025-01-15"});
        auto result = admin(rest);
        EXPECT_EQ(exit_status(result), 0) << result.err;
        EXPECT_EQ(result.err, "");
        return result.out;
    }
};

// CSV rows end in CR LF, the last one too, while the JSON Lines rows end in LF alone; expected CSV
// is built here and expected JSON Lines written out with its own newlines.
std::string crlf(std::initializer_list<std::string_view> lines) {
    std::string text;
    for (std::string_view line : lines) text.append(line).append("\r\n");
    return text;
}

// Releases and overdue share these columns. A dated row leaves problem empty; a row not understood
// leaves end_date, days and crime empty and fills problem. An empty value is written as a pair of
// quotes.
constexpr std::string_view dated_header = "section,record,id,name,end_text,end_date,days,crime,problem";

TEST_F(Report, ReleasesSoonestFirstThenEveryEndDateNotUnderstood) {
    // Days count from the fixed today, so January 16 is 1 and January 20 is 5. A1 and A2 end on
    // the same day and stay in record order. A4 ends past February 14, and A5 and A9 before today,
    // so none of the three has a row. The text of A3 holds a comma and is quoted for it.
    EXPECT_EQ(report({"releases", "--format", "csv"}),
              crlf({dated_header,
                    "releases,3,A3,Cy Dunn,\"January 16, 2025\",2025-01-16,1,Theft,\"\"",
                    "releases,1,A1,Ann Lee,2025-01-20,2025-01-20,5,Theft,\"\"",
                    "releases,2,A2,Bob Ray,20 January 2025,2025-01-20,5,Fraud,\"\"",
                    "not_understood,6,A6,Finn Hart,01/02/2025,\"\",\"\",\"\",day and month order unknown (--date-order)",
                    "not_understood,7,A7,Gia Ives,31/02/2025,\"\",\"\",\"\",day and month order unknown (--date-order)",
                    "not_understood,8,A8,Hal Jones,\"\",\"\",\"\",\"\",blank",
                    "not_understood,10,A10,<script>alert(1)</script>,soon,\"\",\"\",\"\",not a date"}));
    // Day first: 01/02/2025 is the 1st of February; 31/02/2025 no day at all.
    EXPECT_EQ(report({"releases", "--format", "jsonl", "--date-order", "dmy", "--from", "2025-01-17"}),
              "{\"section\":\"releases\",\"record\":1,\"id\":\"A1\",\"name\":\"Ann Lee\",\"end_text\":\"2025-01-20\","
              "\"end_date\":\"2025-01-20\",\"days\":5,\"crime\":\"Theft\",\"problem\":null}\n"
              "{\"section\":\"releases\",\"record\":2,\"id\":\"A2\",\"name\":\"Bob Ray\",\"end_text\":\"20 January "
              "2025\",\"end_date\":\"2025-01-20\",\"days\":5,\"crime\":\"Fraud\",\"problem\":null}\n"
              "{\"section\":\"releases\",\"record\":6,\"id\":\"A6\",\"name\":\"Finn Hart\",\"end_text\":\"01/02/"
              "2025\",\"end_date\":\"2025-02-01\",\"days\":17,\"crime\":\"Fraud\",\"problem\":null}\n"
              "{\"section\":\"not_understood\",\"record\":7,\"id\":\"A7\",\"name\":\"Gia Ives\",\"end_text\":\"31/02/"
              "2025\",\"end_date\":null,\"days\":null,\"crime\":null,\"problem\":\"no such day\"}\n"
              "{\"section\":\"not_understood\",\"record\":8,\"id\":\"A8\",\"name\":\"Hal Jones\",\"end_text\":\"\","
              "\"end_date\":null,\"days\":null,\"crime\":null,\"problem\":\"blank\"}\n"
              "{\"section\":\"not_understood\",\"record\":10,\"id\":\"A10\",\"name\":\"<script>alert(1)</script>\","
              "\"end_text\":\"soon\",\"end_date\":null,\"days\":null,\"crime\":null,\"problem\":\"not a date\"}\n");
    // A window of one day, given as the operator would type it.
    const std::string one_day = report({"releases", "--format", "csv", "--from", "16 Jan 2025", "--to", "Jan 16, 2025"});
    // Cutting at the second section's name leaves the header and the dated rows. The rows not
    // understood have no date to hold against a window, so narrowing it does not remove them.
    EXPECT_EQ(one_day.substr(0, one_day.find("not_understood")),
              crlf({dated_header, "releases,3,A3,Cy Dunn,\"January 16, 2025\",2025-01-16,1,Theft,\"\""}));
}

TEST_F(Report, OverdueLongestFirst) {
    const std::string csv = report({"overdue", "--format", "csv"});
    // Days are negative for a date gone by: 2023-06-30 is 565 days before 2025-01-15 and
    // 2024-12-01 is 45. Longest overdue first thus means the lowest number first, the opposite end
    // from the releases, whose smallest positive number leads.
    EXPECT_EQ(csv.substr(0, csv.find("not_understood")),
              crlf({dated_header, "overdue,9,A9,Ida King,2023-06-30,2023-06-30,-565,Arson,\"\"",
                    "overdue,5,A5,Eve Gold,2024-12-01,2024-12-01,-45,Theft,\"\""}));
    // The overdue report lists the unreadable end dates as well, since any of them may stand for a
    // day already past.
    EXPECT_NE(csv.find("not_understood,10,A10,"), std::string::npos);
    const std::string jsonl = report({"overdue", "--format", "jsonl"});
    // Only the first line is compared. Without a newline in the output, npos plus 1 wraps to 0 and
    // the empty text fails the comparison.
    EXPECT_EQ(jsonl.substr(0, jsonl.find('\n') + 1),
              "{\"section\":\"overdue\",\"record\":9,\"id\":\"A9\",\"name\":\"Ida King\",\"end_text\":\"2023-06-30\","
              "\"end_date\":\"2023-06-30\",\"days\":-565,\"crime\":\"Arson\",\"problem\":null}\n");
}

TEST_F(Report, CountsMostFirstTiesInTextOrderAgesInBands) {
    // Theft is held by A1, A3, A5 and A8, Fraud by A2, A6 and A7, Arson by A4 and A9. No text here
    // has a second spelling, so the also column is empty in each row.
    EXPECT_EQ(report({"counts", "--by", "pri_crime", "--format", "csv"}),
              crlf({"section,value,records,also", "counts,Theft,4,\"\"", "counts,Fraud,3,\"\"", "counts,Arson,2,\"\"",
                    "counts,\"\"\"><img src=x onerror=alert(1)>\",1,\"\""}));
    // Ages 27 and 28, 34 and 33, and 45 and 40 fill three bands of two. --top 3 stops after them
    // and adds no row for the remainder. Banded ages have no also key, as a band has no spellings.
    EXPECT_EQ(report({"counts", "--by", "pri_age", "--format", "jsonl", "--top", "3"}),
              "{\"section\":\"counts\",\"value\":\"20-29\",\"records\":2}\n"
              "{\"section\":\"counts\",\"value\":\"30-39\",\"records\":2}\n"
              "{\"section\":\"counts\",\"value\":\"40-49\",\"records\":2}\n");
    // The four groups of one record are ordered by their label as text, not by age: digits come
    // before letters, so "under 20" (A2, aged 19) lands last, after "not a number" (A4, whose age
    // is x).
    EXPECT_EQ(report({"counts", "--by", "pri_age", "--format", "csv"}),
              crlf({"section,value,records", "counts,20-29,2", "counts,30-39,2", "counts,40-49,2", "counts,50-59,1",
                    "counts,60-69,1", "counts,not a number,1", "counts,under 20,1"}));
}

TEST_F(Report, SummaryCountsEveryPart) {
    // The months run for twelve from that of today, and a month without releases still gets its
    // row with 0. A4, outside the releases window, is counted here under 2025-03. CSV carries the
    // escape byte of A10's gender raw; making it visible is left to the table.
    EXPECT_EQ(report({"summary", "--format", "csv"}),
              crlf({"section,value,records,also", "records,\"\",10,\"\"", "gender,Male,5,\"\"", "gender,Female,4,\"\"",
                    "gender,\x1b[31mred,1,\"\"", "crime,Theft,4,\"\"", "crime,Fraud,3,\"\"", "crime,Arson,2,\"\"",
                    "crime,\"\"\"><img src=x onerror=alert(1)>\",1,\"\"", "releases_by_month,2025-01,3,\"\"",
                    "releases_by_month,2025-02,0,\"\"", "releases_by_month,2025-03,1,\"\"",
                    "releases_by_month,2025-04,0,\"\"", "releases_by_month,2025-05,0,\"\"",
                    "releases_by_month,2025-06,0,\"\"", "releases_by_month,2025-07,0,\"\"",
                    "releases_by_month,2025-08,0,\"\"", "releases_by_month,2025-09,0,\"\"",
                    "releases_by_month,2025-10,0,\"\"", "releases_by_month,2025-11,0,\"\"",
                    "releases_by_month,2025-12,0,\"\"", "overdue,\"\",2,\"\"", "dates_not_understood,\"\",4,\"\""}));
    const std::string jsonl = report({"summary", "--format", "jsonl", "--date-order", "dmy"});
    // Read day first, A6's 01/02/2025 becomes a release in February, so that month rises from 0 to
    // 1 and the dates not understood fall from 4 to 3. A7 stays among them, as February has no
    // 31st.
    EXPECT_NE(jsonl.find("{\"section\":\"releases_by_month\",\"value\":\"2025-02\",\"records\":1,\"also\":null}\n"),
              std::string::npos);
    EXPECT_NE(jsonl.find("{\"section\":\"dates_not_understood\",\"value\":null,\"records\":3,\"also\":null}\n"),
              std::string::npos);
}

// Texts as a register imported from messy CSV holds them: groups as find
// compares texts, under their most frequent spelling with the others
// listed; blanks under "(blank)"; an office's codes through a map; and
// each text apart with --as-stored.
TEST_F(Report, CountsGroupSpellingsAsFindComparesThem) {
    std::string bytes;
    const std::vector<std::pair<std::string, std::string>> genders_crimes = {
        {"male", "Theft"},  {"Male", "theft "}, {"M", "Theft"},   {"female", "Theft"}, {"Female", "FRAUD"},
        {"F", ""},          {"", "Fraud"},      {"male", " "},    {"  ", "Fraud"},     {"Female", "Frâud"},
    };
    int i = 0;
    for (const auto& [gender, crime] : genders_crimes) {
        // Braced initializers are evaluated left to right, so i is already raised when the age is
        // chosen. Over 1 to 10 the five odd values give a blank, 2, 6 and 10 give "forty", and 4
        // and 8 give "41".
        bytes += record_bytes({{"pri_id", "G" + std::to_string(++i)}, {"pri_gender", gender}, {"pri_crime", crime},
                               {"pri_age", i % 2 ? "" : i % 4 ? "forty" : "41"}});
    }
    plant(bytes);
    // Case is ignored, so Female twice and female once make a group of 3 named by the more
    // frequent spelling, and male likewise. The empty text and the two spaces are both blank. F
    // and M are different texts from the words and stay apart until a map joins them.
    EXPECT_EQ(report({"counts", "--by", "pri_gender", "--format", "csv"}),
              crlf({"section,value,records,also", "counts,Female,3,female", "counts,male,3,Male",
                    "counts,(blank),2,\"\"", "counts,F,1,\"\"", "counts,M,1,\"\""}));
    // Fraud gathers FRAUD and the accented spelling, and Theft the one with a trailing blank:
    // case, accents and outer blanks do not count. JSON Lines lists the other spellings as an
    // array, which is empty when there are none, where CSV joins them with a semicolon.
    EXPECT_EQ(report({"counts", "--by", "pri_crime", "--format", "jsonl"}),
              "{\"section\":\"counts\",\"value\":\"Fraud\",\"records\":4,\"also\":[\"FRAUD\",\"Fr\u00e2ud\"]}\n"
              "{\"section\":\"counts\",\"value\":\"Theft\",\"records\":4,\"also\":[\"theft \"]}\n"
              "{\"section\":\"counts\",\"value\":\"(blank)\",\"records\":2,\"also\":[]}\n");
    // Ages: blank and not a number apart.
    EXPECT_EQ(report({"counts", "--by", "pri_age", "--format", "csv"}),
              crlf({"section,value,records", "counts,(blank),5", "counts,not a number,3", "counts,40-49,2"}));

    // The map's lowercase f also catches the stored F, so its texts are compared as loosely as the
    // register's. F then joins Female twice and female once to make 4, and M does the same for
    // male.
    write_file(dir.file("codes.csv"), "text,group\r\nM,male\r\nf,Female\r\n");
    EXPECT_EQ(report({"counts", "--by", "pri_gender", "--format", "csv", "--map", "codes.csv"}),
              crlf({"section,value,records,also", "counts,Female,4,F; female", "counts,male,4,M; Male",
                    "counts,(blank),2,\"\""}));
    // A map's name labels its group; the summary groups both of its fields.
    const std::string summary = report({"summary", "--format", "csv", "--map", "codes.csv"});
    // One unbroken text spans both sections, so it checks their order and that nothing stands
    // between them as well as the rows. The map names no crime, which leaves the crime groups as
    // they were. CSV quotes "theft " for its trailing blank.
    EXPECT_NE(summary.find("gender,Female,4,F; female\r\ngender,male,4,M; Male\r\ngender,(blank),2,\"\"\r\n"
                           "crime,Fraud,4,FRAUD; Frâud\r\ncrime,Theft,4,\"theft \"\r\ncrime,(blank),2,\"\"\r\n"),
              std::string::npos)
        << summary;

    // As stored: every spelling its own row, only an empty one "(blank)".
    EXPECT_EQ(report({"counts", "--by", "pri_gender", "--format", "csv", "--as-stored"}),
              crlf({"section,value,records", "counts,Female,2", "counts,male,2", "counts,\"  \",1", "counts,(blank),1",
                    "counts,F,1", "counts,M,1", "counts,Male,1", "counts,female,1"}));

    // For people: the other spellings after the label, blanks at a
    // spelling's ends made visible.
    pty_session program(dir.path(), {"env", "LANG=C.UTF-8", PRISONER_ADMIN_BIN, "report", "counts", "--by",
                                     "pri_crime", "--today", "2025-01-15"});
    ASSERT_EQ(program.wait_exit(), 0);
    // Both this line and the next put the count in the same column, 34 characters after the
    // label's start: 26 and 8 blanks here, 20 and 14 there. Padding has to count characters, as
    // the accented letter takes two bytes and the sign for a blank three.
    EXPECT_NE(program.screen().find("Fraud (also: FRAUD, Frâud)        4"), std::string::npos) << program.screen();
    EXPECT_NE(program.screen().find("Theft (also: theft\u2420)              4"), std::string::npos) << program.screen();
    // The seven spellings are two of Theft, three of Fraud and two blanks, the empty text and the
    // single space; blanks count as spellings too.
    EXPECT_NE(program.screen().find("Records by pri_crime (3 groups of 7 spellings)"), std::string::npos);
    // This run shows the trailing blank by putting the spelling in quotes instead of using the
    // visible sign for it.
    EXPECT_NE(report({"counts", "--by", "pri_crime"}).find("Theft (also: \"theft \")"), std::string::npos);
}

TEST_F(Report, AMapThatCannotBeReadIsRefusedNamingItsLine) {
    const struct {
        const char* what;
        std::string map;
        std::string said;
    } cases[] = {
        {"three values", "M,male,x\n", "codes.csv, line 1 has 3 values; a row of a map has two, a text and the name "
                                        "of its group"},
        {"a text mapped twice", "M,male\nF,female\nm,man\n", "codes.csv, line 3: \"m\" is mapped already, on line 1"},
        {"a blank group", "M,male\nF, \n", "codes.csv, line 2: a text and its group are never blank"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir.file("codes.csv"), c.map);
        auto r = admin({"report", "counts", "--by", "pri_gender", "--map", "codes.csv"});
        EXPECT_EQ(exit_status(r), 1);
        EXPECT_EQ(r.out, "");
        // The program's name directly before the message shows that the reason opens the line; the
        // next check looks for its ending. Standard output must be empty, so a bad map is found
        // before any row is written.
        EXPECT_NE(r.err.find("prisoner-record-admin: " + c.said), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("; nothing was reported.\n"), std::string::npos) << r.err;
    }
    auto missing = admin({"report", "summary", "--map", "nowhere.csv"});
    // A map that cannot be opened exits with 1, like one with a bad line; 2 is kept for a wrong
    // command line.
    EXPECT_EQ(exit_status(missing), 1);
    EXPECT_NE(missing.err.find("nowhere.csv"), std::string::npos) << missing.err;
}

// A register large enough to be read in several parts side by side: the
// parts' counts and lists come together in record order.
TEST_F(Report, ALargeRegisterReadInPartsGivesTheSameRows) {
    constexpr int count = 70000;
    std::string bytes;
    bytes.reserve(count * image_size);
    for (int i = 0; i < count; ++i) {
        // The ten due records are all at even places. Of the 35000 even ones the other 34990 ended
        // in 2020 and are overdue; the 35000 odd ones end in 2030, beyond the twelve months. F
        // falls on every third record from 0, which makes 23334.
        const bool due = i % 7000 == 0;  // ten records, one every 7000
        bytes += record_bytes({{"pri_id", "B" + std::to_string(i)},
                               {"pri_gender", i % 3 == 0 ? "F" : "M"},
                               {"pri_punishmented", due ? "2025-01-20" : (i % 2 ? "2030-01-01" : "2020-01-01")}});
    }
    plant(bytes);
    const std::string summary = report({"summary", "--format", "csv"});
    EXPECT_NE(summary.find("records,\"\",70000,\"\"\r\ngender,M,46666,\"\"\r\ngender,F,23334,\"\"\r\n"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("releases_by_month,2025-01,10,\"\"\r\n"), std::string::npos);
    EXPECT_NE(summary.find("overdue,\"\",34990,\"\"\r\n"), std::string::npos);
    // All ten releases share one day, so only record order separates them, and a part merged out
    // of turn would show. Record numbers are one above i, and the empty name and crime are written
    // as quoted empties.
    std::string expected = crlf({dated_header});
    for (int i = 0; i < count; i += 7000) {
        expected += "releases," + std::to_string(i + 1) + ",B" + std::to_string(i) +
                    ",\"\",2025-01-20,2025-01-20,5,\"\",\"\"\r\n";
    }
    EXPECT_EQ(report({"releases", "--format", "csv"}), expected);
}

TEST_F(Report, TableThroughAPipeIsWholeAndShownSafely) {
    const std::string table = report({"releases"});
    EXPECT_EQ(table.find('\x1b'), std::string::npos);
    EXPECT_NE(table.find("Releases due from 2025-01-15 to 2025-02-14 (3 records)\n"), std::string::npos) << table;
    EXPECT_NE(table.find("End dates not understood (4 records)\n"), std::string::npos);
    // Angle brackets mean nothing in a plain table, so the name stands unescaped and uncut; a pipe
    // has no width to fit.
    EXPECT_NE(table.find("10  A10  <script>alert(1)</script>  soon"), std::string::npos) << table;
    const std::string counts = report({"counts", "--by", "pri_gender"});
    // The escape byte is shown as a caret and a bracket, so the stored color code is printed as
    // text and cannot act on a terminal the output is later shown on.
    EXPECT_NE(counts.find("^[[31mred"), std::string::npos) << counts;
    EXPECT_EQ(counts.find('\x1b'), std::string::npos);
}

// On a terminal of 80 columns every line fits; the bars are block
// characters in a UTF-8 locale and '#' in the C locale.
TEST_F(Report, TableOnATerminalIsCutToItsWidthWithBars) {
    for (std::string locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        pty_session program(dir.path(), {"env", "LANG=" + locale, PRISONER_ADMIN_BIN, "report", "summary",
                                         "--today", "2025-01-15"});
        ASSERT_EQ(program.wait_exit(), 0);
        const std::string screen = program.screen();
        std::size_t longest = 0;
        for (std::size_t at = 0; at < screen.size();) {
            const std::size_t end = std::min(screen.find('\n', at), screen.size());
            std::size_t columns = 0;
            // UTF-8 continuation bytes, 0x80 to 0xBF, are left out, so a block character of three
            // bytes counts as one column. A last line without a newline ends at the size of the
            // text, and the loop then stops.
            for (std::size_t i = at; i < end; ++i) columns += (static_cast<unsigned char>(screen[i]) & 0xC0) != 0x80;
            longest = std::max(longest, columns);
            at = end + 1;
        }
        EXPECT_LE(longest, 80U) << screen;
        const bool utf8 = locale != "C";
        EXPECT_EQ(screen.find("\u2588") != std::string::npos, utf8) << screen;
        // Male has 5 records, and its bar starts two blanks after the count. Both checks compare
        // against the locale, so each run also proves that the other kind of bar is absent.
        EXPECT_EQ(screen.find("5  #####") != std::string::npos, !utf8) << screen;
        EXPECT_NE(screen.find("^[[31mred"), std::string::npos);
    }
}

TEST_F(Report, ThePageEscapesEveryStoredText) {
    const std::string page = report({"releases", "--format", "html"});
    // A10 reaches this page through its unreadable end date, so the section of dates not
    // understood has to escape its texts as the releases do.
    EXPECT_EQ(page.find(hostile_name), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    const std::string summary = report({"summary", "--format", "html"});
    EXPECT_EQ(summary.find("<img"), std::string::npos);
    EXPECT_NE(summary.find("&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    // The page uses no script element of its own, so one found here could only come from stored
    // text. Its charts are inline SVG, which the next check confirms.
    EXPECT_EQ(summary.find("<script"), std::string::npos);
    EXPECT_NE(summary.find("<svg"), std::string::npos);
}

// An ampersand shows as itself, never as the entity it spells; a
// bidirectional override is shown by its code, on the page and in the
// table alike, and never turns the text after it around.
TEST_F(Report, AmpersandsAndBidirectionalControlsShowAsWhatTheyAre) {
    const std::string override_mark = "\xe2\x80\xae";
    plant(fixture() + record_bytes({{"pri_id", "A11"},
                                    {"pri_name", "Tom &lt;b&gt; Lee"},
                                    {"pri_crime", "Theft " + override_mark + "eurt"},
                                    {"pri_punishmented", "2025-01-20"}}));
    const std::string page = report({"releases", "--format", "html"});
    // The stored ampersand is escaped first of all, so the browser shows the entity's letters.
    // Left alone, as the next check forbids, the text would be shown as a tag in angle brackets
    // that nobody stored.
    EXPECT_NE(page.find("Tom &amp;lt;b&amp;gt; Lee"), std::string::npos) << page;
    EXPECT_EQ(page.find("Tom &lt;b&gt; Lee"), std::string::npos);
    // The code that stands for the control brings angle brackets with it, and these are escaped on
    // the page too; the table below shows them plain.
    EXPECT_NE(page.find("Theft &lt;U+202E&gt;eurt"), std::string::npos);
    EXPECT_EQ(page.find(override_mark), std::string::npos);
    const std::string table = report({"releases"});
    EXPECT_NE(table.find("Theft <U+202E>eurt"), std::string::npos) << table;
    EXPECT_EQ(table.find(override_mark), std::string::npos);
}

TEST_F(Report, OutputFileIsReplacedOnlyWithForceAndNeverTheRegister) {
    // No --today is given in this test, so only what does not depend on the date is compared: the
    // closing tag, the title and the header.
    auto written = admin({"report", "summary", "--format", "html", "-o", "page.html"});
    ASSERT_EQ(exit_status(written), 0) << written.err;
    EXPECT_EQ(written.err, "prisoner-record-admin: wrote the report to page.html.\n");
    EXPECT_NE(read_file(dir.file("page.html")).find("</html>"), std::string::npos);
    auto again = admin({"report", "summary", "-o", "page.html"});
    EXPECT_EQ(exit_status(again), 1);
    EXPECT_NE(again.err.find("page.html already exists; --force replaces it"), std::string::npos) << again.err;
    auto forced = admin({"report", "summary", "-o", "page.html", "--force"});
    EXPECT_EQ(exit_status(forced), 0) << forced.err;
    // The name ending in .html does not choose the format: without --format the file holds the
    // plain table. A result of 0 from rfind at position 0 means the text starts so.
    EXPECT_EQ(read_file(dir.file("page.html")).rfind("Register summary\n", 0), 0U);
    // --force covers other files but not the register itself, whose bytes are compared afterwards.
    auto onto_register = admin({"report", "summary", "-o", "filename", "--force"});
    EXPECT_EQ(exit_status(onto_register), 1);
    EXPECT_EQ(stored(), fixture());
    auto to_standard_output = admin({"report", "counts", "--by", "pri_id", "-o", "-", "--format", "csv"});
    EXPECT_EQ(exit_status(to_standard_output), 0);
    EXPECT_EQ(to_standard_output.out.rfind("section,value,records,also\r\n", 0), 0U);
}

TEST_F(Report, UsageErrors) {
    // The dates fail for different reasons: 31/01/25 has a year of two digits, 03/04/2025 could be
    // April 3 or March 4, and the last pair puts the start after the end. The final case gives
    // --force with no output file to replace.
    const std::vector<std::vector<std::string>> wrong = {
        {"report"},
        {"report", "yearly"},
        {"report", "releases", "--today", "31/01/25"},
        {"report", "releases", "--today", "03/04/2025"},
        {"report", "releases", "--from", "2025-02-01", "--to", "2025-01-01"},
        {"report", "counts"},
        {"report", "counts", "--by", "pri_shoe"},
        {"report", "counts", "--by", "pri_age", "--top", "0"},
        {"report", "summary", "--format", "pdf"},
        {"report", "summary", "--date-order", "ymd"},
        {"report", "summary", "--force"},
    };
    for (const auto& args : wrong) {
        SCOPED_TRACE(args.back());
        auto result = admin(args);
        EXPECT_EQ(exit_status(result), 2) << result.err;
        EXPECT_EQ(result.out, "");
        // Every usage error writes nothing on standard output and names --help, unlike the
        // failures above, which exit with 1.
        EXPECT_NE(result.err.find("--help"), std::string::npos) << result.err;
    }
    // A parser's error points at the report's own help.
    EXPECT_NE(admin({"report", "counts", "--by", "pri_shoe"}).err.find("see 'prisoner-record-admin report counts --help'"),
              std::string::npos);
    auto help = admin({"report", "releases", "--help"});
    EXPECT_EQ(exit_status(help), 0);
    EXPECT_NE(help.out.find("--date-order"), std::string::npos);
}

}  // namespace
