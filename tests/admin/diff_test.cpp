// diff through the built admin tool: a fixture of two registers with every
// kind of difference, its expected output written out by hand in the three
// formats, the summary, and the exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "person_records.hpp"

namespace {


// OLD and NEW: a change in two fields (A1), a removal (B2) that moves the
// records after it up (C3, no change), an ID stored twice and then three
// times (E5: the 2nd changed, the 3rd added), IDs that differ only in case
// (ab kept, AB added), bytes after a NUL that differ (F6, no change), an
// addition (G7), a removal (D4), and trailing pieces of both.
const std::string junk_crime = std::string("fraud\0junk", 10);
const std::string other_crime = std::string("fraud\0other", 11);

std::string old_register() {
    return person("A1", "Ann", "30", "burglary") + person("B2", "Bob") + person("C3", "Cy", "", "theft") +
           person("D4", "Dee") + person("E5", "Eve") + person("ab", "lower") + person("E5", "Eve two") +
           with(person("F6", "Fay"), "pri_crime", junk_crime) + "xyz";
}

std::string new_register() {
    return person("A1", "Ann", "31", "arson") + person("C3", "Cy", "", "theft") + person("E5", "Eve") +
           person("AB", "upper") + person("ab", "lower") + person("E5", "Eve 2") +
           with(person("F6", "Fay"), "pri_crime", other_crime) + person("G7", "Gil") + person("E5", "Eve 3") +
           "abcdef";
}

const std::vector<std::string> field_names = {
    "pri_id",         "pri_name",        "pri_age",          "pri_gender",     "pri_weight",
    "pri_height",     "pri_haircolor",   "pri_eyecolor",     "pri_crime",      "pri_convictedf",
    "place_court",    "pri_lawyer",      "pri_punishment",   "pri_punishments", "pri_punishmented",
    "pri_emergencys", "pri_emergencies", "pri_emergence",
};

// The eighteen values of a person() record.
std::vector<std::string> values_of(const std::string& id, const std::string& name, const std::string& age = "",
                                   const std::string& crime = "") {
    std::vector<std::string> values(18);
    values[0] = id;
    values[1] = name;
    values[2] = age;
    values[8] = crime;
    return values;
}

std::string json_object(const std::vector<std::string>& values) {
    std::string out = "{";
    for (std::size_t i = 0; i < 18; ++i) {
        out += (i ? ",\"" : "\"") + field_names[i] + "\":\"" + values[i] + "\"";
    }
    return out + "}";
}

std::string csv_cell(const std::string& value) { return value.empty() ? "\"\"" : value; }

// The rows of a whole record added or removed: one per field.
std::string csv_whole(const std::string& change, const std::string& record, const std::vector<std::string>& values) {
    std::string rows;
    for (std::size_t i = 0; i < 18; ++i) {
        const std::string old_value = change == "removed" ? values[i] : "";
        const std::string new_value = change == "added" ? values[i] : "";
        rows += change + "," + values[0] + "," + record + "," + field_names[i] + "," + csv_cell(old_value) + "," +
                csv_cell(new_value) + "\r\n";
    }
    return rows;
}

class Diff : public admin_tool_test {
protected:
    void SetUp() override {
        write_file(dir.file("old"), old_register());
        write_file(dir.file("new"), new_register());
    }
};

TEST_F(Diff, TextListsEachRecordInNewsOrderThenTheRemovedInOlds) {
    auto r = admin({"diff", "old", "new"});
    EXPECT_EQ(r.out,
              "~ A1\n"
              "  pri_age: 30 \u2192 31\n"
              "  pri_crime: burglary \u2192 arson\n"
              "+ AB\n"
              "~ E5\n"
              "  pri_name: Eve two \u2192 Eve 2\n"
              "+ G7\n"
              "+ E5\n"
              "- B2\n"
              "- D4\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(exit_status(r), 1);

    auto summary = admin({"diff", "--summary", "old", "new"});
    EXPECT_EQ(summary.out, "3 added, 2 removed, 2 changed\n");
    EXPECT_EQ(exit_status(summary), 1);
}

TEST_F(Diff, JsonLinesGivesTheRecordNumbersAndTheWholeRecordsAddedAndRemoved) {
    auto r = admin({"diff", "--format", "jsonl", "old", "new"});
    EXPECT_EQ(r.out,
              "{\"change\":\"changed\",\"pri_id\":\"A1\",\"record\":1,\"fields\":{\"pri_age\":{\"old\":\"30\","
              "\"new\":\"31\"},\"pri_crime\":{\"old\":\"burglary\",\"new\":\"arson\"}}}\n"
              "{\"change\":\"added\",\"pri_id\":\"AB\",\"record\":4,\"new\":" +
                  json_object(values_of("AB", "upper")) +
                  "}\n"
                  "{\"change\":\"changed\",\"pri_id\":\"E5\",\"record\":6,\"fields\":{\"pri_name\":{\"old\":"
                  "\"Eve two\",\"new\":\"Eve 2\"}}}\n"
                  "{\"change\":\"added\",\"pri_id\":\"G7\",\"record\":8,\"new\":" +
                  json_object(values_of("G7", "Gil")) +
                  "}\n"
                  "{\"change\":\"added\",\"pri_id\":\"E5\",\"record\":9,\"new\":" +
                  json_object(values_of("E5", "Eve 3")) +
                  "}\n"
                  "{\"change\":\"removed\",\"pri_id\":\"B2\",\"record\":2,\"old\":" +
                  json_object(values_of("B2", "Bob")) +
                  "}\n"
                  "{\"change\":\"removed\",\"pri_id\":\"D4\",\"record\":4,\"old\":" +
                  json_object(values_of("D4", "Dee")) + "}\n");
    EXPECT_EQ(exit_status(r), 1);
}

TEST_F(Diff, CsvHasARowPerDifferingField) {
    auto r = admin({"diff", "--format", "csv", "old", "new"});
    EXPECT_EQ(r.out, "change,pri_id,record,field,old,new\r\n"
                     "changed,A1,1,pri_age,30,31\r\n"
                     "changed,A1,1,pri_crime,burglary,arson\r\n" +
                         csv_whole("added", "4", values_of("AB", "upper")) +
                         "changed,E5,6,pri_name,Eve two,Eve 2\r\n" + csv_whole("added", "8", values_of("G7", "Gil")) +
                         csv_whole("added", "9", values_of("E5", "Eve 3")) +
                         csv_whole("removed", "2", values_of("B2", "Bob")) +
                         csv_whole("removed", "4", values_of("D4", "Dee")));
    EXPECT_EQ(exit_status(r), 1);
}

TEST_F(Diff, TheSameRegistersGiveNothingAndStatus0AndNewIsThisRegisterByDefault) {
    plant(new_register());
    for (auto args : std::vector<std::vector<std::string>>{
             {"diff", "new"}, {"diff", "new", "filename"}, {"diff", "--format", "jsonl", "new"}}) {
        auto r = admin(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(exit_status(r), 0);
    }
    // Only the bytes after a NUL and the trailing piece differ.
    write_file(dir.file("same"), person("A1", "Ann", "31", "arson") + person("C3", "Cy", "", "theft") +
                                     person("E5", "Eve") + person("AB", "upper") + person("ab", "lower") +
                                     person("E5", "Eve 2") + with(person("F6", "Fay"), "pri_crime", junk_crime) +
                                     person("G7", "Gil") + person("E5", "Eve 3"));
    auto summary = admin({"diff", "--summary", "same"});
    EXPECT_EQ(summary.out, "0 added, 0 removed, 0 changed\n");
    EXPECT_EQ(exit_status(summary), 0);
    auto against = admin({"diff", "old"});
    EXPECT_EQ(against.out, admin({"diff", "old", "new"}).out);
}

TEST_F(Diff, TroubleIsOneSentenceAndStatus2) {
    mkdir(dir.file("folder").c_str(), 0700);
    write_file(dir.file("latin1"), person("A1", "Jos\xe9"));
    struct {
        std::vector<std::string> args;
        std::string err;  // "" for a usage error, which names --help
    } cases[] = {
        {{"diff", "missing", "new"}, "prisoner-record-admin: cannot open missing: No such file or directory.\n"},
        {{"diff", "old"}, "prisoner-record-admin: cannot open filename: No such file or directory.\n"},
        {{"diff", "folder", "new"}, "prisoner-record-admin: folder is not a regular file.\n"},
        {{"diff", "--format", "jsonl", "old", "latin1"},
         "prisoner-record-admin: record 1 of NEW (ID \"A1\"): field pri_name is not valid in its encoding "
         "(--encoding names the register's).\n"},
        {{"diff"}, ""},
        {{"diff", "a", "b", "c"}, ""},
        {{"diff", "--format", "xml", "old", "new"}, ""},
        {{"diff", "--encoding", "no-such-encoding", "old", "new"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto r = admin(c.args);
        EXPECT_EQ(exit_status(r), 2);
        EXPECT_EQ(r.out, "");
        if (c.err.empty()) {
            EXPECT_NE(r.err.find("see 'prisoner-record-admin diff --help'."), std::string::npos) << r.err;
            EXPECT_EQ(lines_in(r.err), 1) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
    }
    // Named, the encoding converts.
    auto converted = admin({"diff", "--format", "jsonl", "--encoding", "latin1", "new", "latin1"});
    EXPECT_NE(converted.out.find("\"pri_name\":{\"old\":\"Ann\",\"new\":\"Jos\xc3\xa9\"}"), std::string::npos)
        << converted.out;
    EXPECT_EQ(exit_status(converted), 1);
}

TEST_F(Diff, ATerminalGetsStoredTextShownSafely) {
    write_file(dir.file("planted"), person("A1", "Ann", "31", "\x1b[2J\x07") + person("C3", "Cy", "", "theft"));
    pty_session tool(dir.path(), {PRISONER_ADMIN_BIN, "diff", "--summary", "new", "planted"});
    tool.wait_exit();
    EXPECT_EQ(normalize_newlines(tool.screen()), "0 added, 7 removed, 1 changed\n");
    pty_session shown(dir.path(), {PRISONER_ADMIN_BIN, "diff", "new", "planted"});
    shown.wait_exit();
    EXPECT_NE(shown.screen().find("pri_crime: arson \u2192 ^[[2J^G"), std::string::npos) << shown.screen();
}

}  // namespace
