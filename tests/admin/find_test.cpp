// find: the matching records in aligned columns or as CSV, the same CSV
// export writes; on a terminal shown safely, through a pipe as stored.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin_tool.hpp"
#include "record.hpp"
#include "register_image.hpp"

namespace {

using namespace register_image;

class Admin : public admin_tool_test {};

class Find : public Admin {
protected:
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

// find's status is grep's: 0 found, 1 none, 2 trouble.
TEST_F(Admin, FindAnswersAsGrepDoes) {
    auto none_yet = admin({"find", "x"});
    EXPECT_EQ(exit_status(none_yet), 2);
    EXPECT_NE(none_yet.err.find("no register in "), std::string::npos) << none_yet.err;
    plant("");
    EXPECT_EQ(exit_status(admin({"find", "x"})), 1);
    plant(records(3));
    EXPECT_EQ(exit_status(admin({"find", "name 1"})), 0);
    EXPECT_EQ(exit_status(admin({"find", "name 9"})), 1);
    // Standard output that takes nothing is trouble too.
    auto full = run_script(dir.path(), "", {"/bin/sh", "-c", std::string(PRISONER_ADMIN_BIN) + " find name >/dev/full"});
    EXPECT_EQ(exit_status(full), 2) << full.err;
}

// Accents and case beyond ASCII, end to end: the module's test has the
// table of scripts.
TEST_F(Admin, FindIgnoresAccentsAndCaseBeyondAscii) {
    plant(bytes_of(make_record("A1", "N\xc3\xba\xc3\xb1" "ez")) + bytes_of(make_record("B2", "Nunes")) +
          bytes_of(make_record("C3", "N\xfa\xf1" "ez")));  // Latin-1: ASCII case only
    for (std::string text : {"nunez", "N\xc3\x9a\xc3\x91" "EZ", "N\xc3\xba\xc3\xb1" "ez"}) {
        SCOPED_TRACE(text);
        auto r = admin({"find", text});
        EXPECT_EQ(exit_status(r), 0);
        EXPECT_EQ(r.out, "1  A1         N\xc3\xba\xc3\xb1" "ez\n");
    }
    auto latin1 = admin({"find", "n\xfa\xf1" "EZ"});
    EXPECT_EQ(latin1.out, "3  C3         N\xfa\xf1" "ez\n");
    auto exact = admin({"find", "--exact", "--field", "pri_name", "NUNEZ"});
    EXPECT_EQ(exact.out, "1  A1         N\xc3\xba\xc3\xb1" "ez\n");
}

// A register large enough to be searched in parts side by side: the
// records found come out in record order, each once, whether few match
// or every one does (more than a part keeps before its turn).
TEST_F(Admin, FindInPartsWritesEveryMatchOnceInRecordOrder) {
    constexpr int count = 150000;
    plant(records(count));
    struct search {
        std::string text;
        std::vector<int> numbers;  // from 1
    };
    std::vector<int> sparse = {1500};
    for (int i = 14990; i < 15000; ++i) sparse.push_back(i + 1);
    for (int i = 149900; i < 150000; ++i) sparse.push_back(i + 1);
    std::vector<int> every(count);
    for (int i = 0; i < count; ++i) every[static_cast<std::size_t>(i)] = i + 1;
    for (const search& s : {search{"name 1499", sparse}, search{"name", every}}) {
        SCOPED_TRACE(s.text);
        auto r = admin({"find", s.text});
        ASSERT_EQ(exit_status(r), 0) << r.err;
        std::vector<int> numbers;
        for (std::size_t at = 0; at < r.out.size();) {
            const std::size_t end = r.out.find('\n', at);
            numbers.push_back(std::stoi(r.out.substr(at, end - at)));
            at = end + 1;
        }
        EXPECT_EQ(numbers, s.numbers);
    }
}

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
        // A whole field, ignoring case: "th" is record 4's crime, and
        // record 1's crime only holds it.
        {{"find", "--exact", "TH"}, "4"},
        {{"find", "--exact", "john smith"}, "1"},
        {{"find", "--exact", "smith"}, ""},
        {{"find", "--exact", "none"}, "4"},
        {{"find", "--exact", "--field", "pri_name", "th"}, ""},
        {{"find", "--exact", "--field", "pri_id", "c3"}, "3"},
        // An empty field: record 4's lawyer is "none", every other's empty.
        {{"find", "--exact", "--field", "pri_lawyer", ""}, "123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto r = admin(c.args);
        std::string numbers;
        for (std::size_t at = 0; at < r.out.size(); at = r.out.find('\n', at) + 1) {
            numbers += r.out[at];
        }
        EXPECT_EQ(numbers, c.records);
        EXPECT_EQ(exit_status(r), c.records.empty() ? 1 : 0);
        EXPECT_EQ(r.err, "");
    }
}

// A minimal reader of RFC 4180 text: rows of fields.
std::vector<std::vector<std::string>> read_csv(std::string_view text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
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

// find --format csv and export write one CSV: a header of the stored
// names, then a row a record, quoted where a value needs it, which reads
// back field for field. For a spreadsheet, export starts with a BOM and
// guards the values a spreadsheet would take for a formula.
TEST_F(Admin, FindAndExportWriteOneCsvThatReadsBackFieldForField) {
    const std::vector<std::string> nine = {"A1", "=SUM(A1)", "+44 1", "-2", "@x", "\tt", "'q", "plain", "Caf\xc3\xa9"};
    std::vector<std::string> formulas = nine;
    formulas.insert(formulas.end(), nine.begin(), nine.end());
    const rcrd awkward[] = {
        with_field(with_field(with_field(make_record("Q,1", "Smith, \"Jo\""), "pri_crime",
                                         "  blanks at both ends  "),
                              "pri_lawyer", "line\nbreak\r\nx"),
                   "pri_emergence", "+44 113"),
        with_field(with_field(make_record("Q2", "Zo\xc3\xab Smith \xe6\x9d\x8e"), "pri_age", ""),
                   "pri_punishment", std::string(50, 'w')),  // no NUL: the whole width
        with_field(make_record("Q3", "=smith()"), "pri_gender", "\"\""),
        record_of(stored_record(formulas)),
    };
    std::string bytes;
    for (const rcrd& r : awkward) bytes += bytes_of(r);
    plant(bytes);

    auto found = admin({"find", "--format", "csv", ""});
    ASSERT_EQ(exit_status(found), 0) << found.err;
    auto exported = admin({"export"});
    ASSERT_EQ(exit_status(exported), 0) << exported.err;
    EXPECT_EQ(exported.out, found.out);

    const std::string header = field_list() + "\r\n";
    const std::string row_plain = "A1,=SUM(A1),+44 1,-2,@x,\"\tt\",'q,plain,Caf\xc3\xa9";
    EXPECT_TRUE(found.out.starts_with(header)) << found.out;
    EXPECT_TRUE(found.out.ends_with("\r\n" + row_plain + "," + row_plain + "\r\n")) << found.out;
    auto rows = read_csv(found.out);
    ASSERT_EQ(rows.size(), 5u) << found.out;
    for (std::size_t i = 0; i < std::size(awkward); ++i) {
        ASSERT_EQ(rows[i + 1].size(), record_field_count) << "row " << i + 1;
        for (std::size_t f = 0; f < record_field_count; ++f) {
            EXPECT_EQ(rows[i + 1][f], field_text(awkward[i], record_fields[f]))
                << "row " << i + 1 << ", " << record_fields[f].name;
        }
    }

    auto guarded = admin({"export", "--spreadsheet"});
    ASSERT_EQ(exit_status(guarded), 0) << guarded.err;
    const std::string row_guarded = "A1,'=SUM(A1),'+44 1,'-2,'@x,'\tt,'q,plain,Caf\xc3\xa9";
    EXPECT_TRUE(guarded.out.starts_with("\xEF\xBB\xBF" + header)) << guarded.out;
    EXPECT_TRUE(guarded.out.ends_with("\r\n" + row_guarded + "," + row_guarded + "\r\n"))
        << guarded.out;
}

TEST_F(Admin, FindOnATerminalShowsStoredTextSafelyAndKeepsEveryColumnInItsWidth) {
    plant(bytes_of(with_field(with_field(make_record("T\x1b]0;X\x07", "Ann \x1b[31mred \x7f"), "pri_crime",
                                         std::string(39, 'c')),
                              "pri_punishmented", "2030-01-01")));
    pty_session program(dir.path(), {PRISONER_ADMIN_BIN, "find", "ann"});
    EXPECT_EQ(program.wait_exit(), 0);
    // On 80 columns the number (as wide as "No."), the ID (9), the age (5)
    // and the end (19) keep their widths; NAME and CRIME share the rest
    // in proportion to theirs (29 and 39): 14 and 19.
    const auto column = [](std::string text, std::size_t width) { return text.append(width - text.size(), ' '); };
    const std::string header = "No.  " + column("ID", 9) + "  " + column("NAME", 14) + "  " + column("AGE", 5) +
                               "  " + column("CRIME", 19) + "  ENDS\n";
    const std::string line = "  1  T^[]0;X^G  Ann ^[[31mred   " + column("", 5) + "  " + std::string(19, 'c') +
                             "  2030-01-01\n";
    EXPECT_EQ(program.screen(), header + line);
    EXPECT_EQ(program.screen().find('\x1b'), std::string::npos);
}

// A bidirectional override in a name is shown by its code: the rest of
// the line stays as stored, never turned around on the screen.
TEST_F(Admin, FindOnATerminalShowsBidirectionalControlsByTheirCodes) {
    plant(bytes_of(make_record("B1", "\xe2\x80\xae" "eeL")));
    pty_session program(dir.path(), {PRISONER_ADMIN_BIN, "find", "eel"});
    EXPECT_EQ(program.wait_exit(), 0);
    EXPECT_NE(program.screen().find("  <U+202E>eeL"), std::string::npos) << program.screen();
    EXPECT_EQ(program.screen().find("\xe2\x80"), std::string::npos);
}

TEST_F(Admin, FindOnATerminalFindingNothingShowsNoHeader) {
    plant(records(2));
    pty_session program(dir.path(), {PRISONER_ADMIN_BIN, "find", "nothing"});
    EXPECT_EQ(WEXITSTATUS(program.wait_exit()), 1);
    EXPECT_EQ(program.screen(), "");
}

TEST_F(Admin, FindThroughAPipeWritesTheStoredBytes) {
    const std::string name = "Ann \x1b[31mred";
    plant(bytes_of(make_record("T1", name)));
    auto r = admin({"find", "ann"});
    EXPECT_NE(r.out.find(name), std::string::npos);
    auto csv = admin({"find", "--format", "csv", "ann"});
    EXPECT_EQ(read_csv(csv.out).at(1).at(1), name);
}

}  // namespace
