// import: the round trip from export, text encodings, a table of bad
// files refused whole, its options, the session lock, and a kill half way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "admin_tool.hpp"
#include "author_mark.hpp"
#include "held_process.hpp"
#include "record.hpp"
#include "register_image.hpp"
#include "register_session.hpp"
#include "storage.hpp"

namespace {

using namespace register_image;

// Runs the admin tool's import, export and check as child processes on scratch register
// directories, and compares exit status, messages and the register's bytes with what is expected.
// The row and header builders below make the input files, while stored_record and records make the
// register expected from them. Exchange covers the round trip, refusals, encodings and a killed
// import; Update covers import --update. A refusal is checked from two sides: what it says, and a
// register left as it was. Steps of one test share the fixture's directory, so a later step meets
// the register an earlier one left unless plant resets it.
class Exchange : public admin_tool_test {
protected:
    // An import of `text` with `options` into an empty register directory
    // of its own: the run, and the register it left.
    std::pair<script_result, std::string> import_fresh(const std::vector<std::string>& options,
                                                       const std::string& text) const {
        // A directory of its own for each call keeps the IDs of one case from being "already
        // stored" in the next.
        scratch_dir fresh;
        write_file(fresh.file("in"), text);
        // With -C the plain name "in" is looked up in `fresh`, where it was just written, and the
        // register is made there too, not in the fixture's directory.
        std::vector<std::string> args = {"-C", fresh.path(), "import"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("in");
        auto run = admin(args);
        // The bytes are read while `fresh` still exists. Callers assert the exit status first, so
        // they compare this register only after an import that succeeded.
        return {run, read_file(fresh.file(records_file_name))};
    }
};

// The text with its commas replaced by `by`.
std::string separated(std::string text, char by) {
    // Replaces each comma, quoted or not, so it suits only text whose values hold none: "a,b" with
    // ';' gives "a;b".
    for (char& c : text) c = c == ',' ? by : c;
    return text;
}

TEST_F(Exchange, RoundTripThroughCsvAndJsonLinesIsByteIdentical) {
    // The original must come back byte for byte through both formats, so it also fixes the order
    // of the records and the bytes within each.
    const std::string original = awkward_register(60);
    plant(original);
    for (std::string format : {"csv", "jsonl"}) {
        SCOPED_TRACE(format);
        auto exported = admin({"export", "--format", format});
        ASSERT_EQ(exit_status(exported), 0) << exported.err;
        EXPECT_EQ(exported.err, "prisoner-record-admin: exported 60 records to standard output.\n");

        // A second directory is needed because the fixture's register already holds these IDs, and
        // an import there would be refused.
        scratch_dir fresh;
        // The export's standard output becomes the import's standard input, named by "-". No -C is
        // given here, so the register lands in the working directory, `fresh`.
        auto from_pipe = run_script(fresh.path(), exported.out, admin_command({"import", "--format", format, "-"}));
        ASSERT_EQ(exit_status(from_pipe), 0) << from_pipe.err;
        EXPECT_EQ(read_file(fresh.file(records_file_name)), original);
        EXPECT_NE(from_pipe.err.find("imported 60 records from standard input"), std::string::npos)
            << from_pipe.err;

        // The same through files, and -C for the directory they are taken from.
        scratch_dir other;
        // With -o the same bytes must reach the file as went to standard output, which the
        // comparison below checks.
        auto to_file = admin({"export", "--format", format, "-o", "out." + format});
        ASSERT_EQ(exit_status(to_file), 0) << to_file.err;
        EXPECT_EQ(read_file(dir.file("out." + format)), exported.out);
        // The working directory `fresh` already holds these records from the piped import. Were -C
        // ignored, the import would meet stored IDs and fail, so success here shows that `other`
        // was used.
        auto from_file = run_script(fresh.path(), "", admin_command({"-C", other.path(), "import", "--format", format,
                                                             dir.file("out." + format)}));
        ASSERT_EQ(exit_status(from_file), 0) << from_file.err;
        EXPECT_EQ(read_file(other.file(records_file_name)), original);
    }
}

// Ends in LF, while the tool's own template ends its header in CRLF; between them the tests feed
// import both line endings.
std::string csv_header() { return field_list() + "\n"; }

// A CSV row with an ID and a name, the other fields empty.
std::string csv_row(const std::string& id, const std::string& name = "N") {
    // With 18 fields this adds 16 commas after the name; with the one after the ID that makes 17
    // separators and 18 values. Nothing is quoted or escaped, so a caller can pass quotes or line
    // breaks to shape the raw CSV, as the table of bad files does.
    return id + "," + name + std::string(record_field_count - 2, ',') + "\n";
}

std::string jsonl_row(const std::string& id, const std::string& extra = "") {
    std::string row = "{";
    for (const stored_field& f : record_fields) {
        // The row is longer than its opening brace from the second field on, so each key but the
        // first gets a comma before it.
        row += (row.size() > 1 ? "," : "") + ("\"" + std::string(f.name) + "\":\"") + (f.name == "pri_id" ? id : "") + "\"";
    }
    return row + extra + "}\n";
}

// Members after the eighteen: ,"k1":"",...
std::string extra_keys(int count) {
    // Counts from 1, so extra_keys(9) gives k1 to k9. With the eighteen fields that is 27 keys,
    // one past the 26 an object may have.
    std::string members;
    for (int i = 1; i <= count; ++i) members += ",\"k" + std::to_string(i) + "\":\"\"";
    return members;
}

TEST_F(Exchange, ImportStoresUtf8AsReadOrConvertedToTheNamedEncoding) {
    // Without --encoding the two UTF-8 bytes C3 A9 are stored as they came.
    auto as_read = admin({"import", "-"}, csv_header() + csv_row("C1", "Ren\xc3\xa9"));
    ASSERT_EQ(exit_status(as_read), 0) << as_read.err;
    EXPECT_EQ(stored(), stored_record({"C1", "Ren\xc3\xa9", ""}));

    // The same input text now becomes the single byte E9. The first record keeps its two bytes,
    // since --encoding applies to the rows being imported and not to what is stored.
    auto converted = admin({"import", "--encoding", "latin1", "-"}, csv_header() + csv_row("C2", "Ren\xc3\xa9"));
    ASSERT_EQ(exit_status(converted), 0) << converted.err;
    EXPECT_EQ(stored(), stored_record({"C1", "Ren\xc3\xa9", ""}) +
                            stored_record({"C2", "Ren\xe9", ""}));

    // Taken after the two good imports, so the refusal below is compared with a register that
    // holds both records.
    const std::string before = stored();
    // E2 82 AC is the euro sign, which latin1 has no byte for. The import must be refused instead
    // of storing a substitute.
    auto unmapped = admin({"import", "--encoding", "latin1", "-"}, csv_header() + csv_row("C3", "\xe2\x82\xac"));
    EXPECT_EQ(exit_status(unmapped), 1);
    EXPECT_NE(unmapped.err.find("standard input, line 2, pri_name: holds a character that latin1 cannot hold"),
              std::string::npos)
        << unmapped.err;
    EXPECT_EQ(stored(), before);
}

TEST_F(Exchange, ImportRefusesABadFileWholeAndNamesLineAndField) {
    // S0, S1 and S2 are records 1, 2 and 3, which is why the messages below call S1 record 2 and
    // S0 record 1.
    const std::string kept = records(3, "S");  // S0, S1, S2
    const std::string header = csv_header();
    std::string without_age = header;
    // Removes eight characters, the comma and the name together, so the header is left with
    // seventeen well-formed columns and no empty one.
    without_age.replace(without_age.find(",pri_age"), 8, "");
    struct bad_file {
        const char* what;
        const char* format;
        // The file's raw bytes. Where a digit follows a hex escape the literal is split in two, as
        // in the C1 case, because the compiler would otherwise read that digit as part of the
        // escape. C2 9B is U+009B in UTF-8.
        std::string text;
        std::string expected;  // in the first problem's sentence
    };
    const std::vector<bad_file> cases = {
        {"missing column", "csv", without_age + "A,N" + std::string(16, ',') + "\n", "line 1: no column names pri_age."},
        {"unknown column", "csv", "pri_idx," + header.substr(7) + csv_row("A"), "line 1: column \"pri_idx\" is not a field's name"},
        {"column twice", "csv", "pri_name," + header + "N," + csv_row("A"), "line 1, pri_name: column named twice"},
        {"too few values", "csv", header + csv_row("A") + "B,N,,\n", "line 3 has 4 values where the header has 18 columns"},
        {"one value", "csv", header + "B\n", "line 2 has 1 value where the header has 18 columns"},
        {"too many values", "csv", header + "A,N" + std::string(17, ',') + "\n", "line 2 has 19 values where the header has 18 columns"},
        {"too long", "csv", header + csv_row("A", std::string(30, 'n')), "line 2, pri_name: is 30 bytes long; the field holds at most 29"},
        {"too long ID", "csv", header + csv_row("ABCDEFGHIJ"), "line 2, pri_id: is 10 bytes long; the field holds at most 9."},
        {"control byte", "csv", header + csv_row("A", "x\x01y"), "line 2, pri_name: holds the control character U+0001"},
        {"escape", "csv", header + csv_row("A", "\x1b[2J"), "line 2, pri_name: holds the control character U+001B"},
        {"DEL", "csv", header + csv_row("A", "x\x7f"), "line 2, pri_name: holds the control character U+007F"},
        {"C1 control", "csv", header + csv_row("A", "x\xc2\x9b" "1m"), "line 2, pri_name: holds the control character U+009B"},
        {"newline in a value", "csv", header + csv_row("A", "\"two\nlines\""), "line 2, pri_name: holds the control character U+000A"},
        {"lone CR", "csv", header + csv_row("A", "x\ry"), "line 2, pri_name: holds the control character U+000D"},
        {"empty ID", "csv", header + csv_row(""), "line 2, pri_id: the ID is empty"},
        {"ID stored", "csv", header + csv_row("A") + csv_row("S1"), "line 3, pri_id: the ID \"S1\" is already stored (record 2; --skip-existing skips such rows, --update replaces the record)"},
        {"blank line within", "csv", header + csv_row("A") + "\n \n" + csv_row("B"), "line 3: a blank line; only the end of the file may have blank lines"},
        {"guarded cell after a byte-order mark", "csv", "\xEF\xBB\xBF" + header + csv_row("A", "'=1+2"), "line 2, pri_name: starts with the ' that export --spreadsheet writes"},
        {"ID twice", "csv", header + csv_row("A") + csv_row("B") + csv_row("A"), "line 4, pri_id: the ID \"A\" is also on line 2"},
        {"row after a multi-line value", "csv", header + csv_row("A", "\"x\r\ny\"") + csv_row(""), "line 4, pri_id: the ID is empty"},
        {"unclosed quote", "csv", header + csv_row("A") + "B,\"open" + std::string(16, ',') + "\n", "line 3: a quoted value is not closed"},
        {"quote inside", "csv", header + csv_row("A", "x\"y"), "line 2: a quote inside a value that does not start with one"},
        {"after a closing quote", "csv", header + csv_row("A", "\"x\"y"), "line 2: text after a quoted value's closing quote"},
        {"empty file", "csv", "", "is empty: it has no header row"},
        {"missing key", "jsonl", jsonl_row("A") + "{\"pri_id\":\"B\"}\n", "line 2: no key names pri_name, pri_age, pri_gender,"},
        {"more keys than kept", "jsonl", jsonl_row("A", extra_keys(9)), "line 1: the object has more than 26 keys"},
        {"unknown key", "jsonl", jsonl_row("A", ",\"pri_shoe\":\"9\""), "line 1: key \"pri_shoe\" is not a field's name"},
        {"key twice", "jsonl", jsonl_row("A", ",\"pri_age\":\"9\""), "line 1, pri_age: key named twice"},
        {"not a string", "jsonl", "{\"pri_id\":7}\n", "line 1: the value of key pri_id is not a string"},
        {"not JSON", "jsonl", jsonl_row("A") + "pri_id=B\n", "line 2: the line is not a JSON object"},
        {"bad UTF-8", "jsonl", jsonl_row("A\xff"), "line 1: the value of key pri_id is not valid UTF-8"},
        {"escaped control", "jsonl", jsonl_row("A\\u0007"), "line 1, pri_id: holds the control character U+0007"},
        {"ID stored, JSON", "jsonl", jsonl_row("S0"), "line 1, pri_id: the ID \"S0\" is already stored (record 1"},
    };
    for (const bad_file& bad : cases) {
        SCOPED_TRACE(bad.what);
        // Planted anew for each case, so a case that wrongly changed the register cannot mislead
        // the next one.
        plant(kept + "trailing");  // a trailing piece, which a refused import keeps too
        write_file(dir.file("in"), bad.text);
        auto r = admin({"import", "--format", bad.format, "in"});
        EXPECT_EQ(exit_status(r), 1) << r.err;
        EXPECT_NE(r.err.find("prisoner-record-admin: in" + std::string(bad.expected[0] == 'l' ? ", " : " ") + bad.expected),
                  std::string::npos)
            << r.err;
        // The leading semicolon lets one search fit both endings: a single sentence that closes
        // this way, and the closing count "1 problem; nothing was imported."
        EXPECT_NE(r.err.find("; nothing was imported.\n"), std::string::npos) << r.err;
        EXPECT_EQ(stored(), kept + "trailing");
        EXPECT_FALSE(file_exists(dir.file(temp_file_name)));
    }
}

// A file with bad rows and rows whose IDs are stored: both kinds said in
// the one run, in line order within each kind, and counted together.
TEST_F(Exchange, ImportReportsBadRowsAndStoredIdsInOneRun) {
    plant(records(3, "S"));
    write_file(dir.file("in"), csv_header() + csv_row("S2") + "B,N,,\n" + csv_row("N1") + csv_row("S0") +
                                   csv_row("C", std::string(30, 'n')));
    auto r = admin({"import", "in"});
    EXPECT_EQ(exit_status(r), 1);
    EXPECT_EQ(r.err,
              "prisoner-record-admin: in, line 3 has 4 values where the header has 18 columns.\n"
              "prisoner-record-admin: in, line 6, pri_name: is 30 bytes long; the field holds at most 29 (--cut cuts "
              "it).\n"
              "prisoner-record-admin: in, line 2, pri_id: the ID \"S2\" is already stored (record 3; --skip-existing "
              "skips such rows, --update replaces the record).\n"
              "prisoner-record-admin: in, line 5, pri_id: the ID \"S0\" is already stored (record 1; --skip-existing "
              "skips such rows, --update replaces the record).\n"
              "prisoner-record-admin: 4 problems; nothing was imported.\n");
    // The sound row N1 must be missing too: one bad row refuses the whole file.
    EXPECT_EQ(stored(), records(3, "S"));
}

TEST_F(Exchange, CutAndSkipExistingAreListedAndCountedAndTheTrailingPieceGoes) {
    // Written with an explicit mode, so the check after the import can tell whether the rewritten
    // register kept it. The five bytes after the two records are the trailing piece.
    write_file(dir.file(records_file_name), records(2, "S") + "piece", 0640);
    // 29 bytes fit the name: the 15th two-byte character would end at byte 30.
    std::string long_name;
    // Twenty characters of two bytes each make 40 bytes.
    for (int i = 0; i < 20; ++i) long_name += "\xc3\xa9";
    // The skipped row's cut is none of the import's.
    write_file(dir.file("in.csv"), "\xEF\xBB\xBF" + csv_header() + csv_row("S1", std::string(35, 's')) +
                                       csv_row("N1", long_name) + csv_row("N2", std::string(40, 'z')) + csv_row("S0"));
    // An ID is never cut: cut, it would be another ID.
    write_file(dir.file("long_id.csv"), csv_header() + csv_row("ABCDEFGHIJ"));
    // Ten bytes against a limit of nine fail even with --cut, and the sentence ends without the
    // hint that --cut would help. The refused run leaves the register ready for the import below.
    auto long_id = admin({"import", "--cut", "long_id.csv"});
    EXPECT_EQ(exit_status(long_id), 1);
    EXPECT_NE(long_id.err.find("long_id.csv, line 2, pri_id: is 10 bytes long; the field holds at most 9.\n"),
              std::string::npos)
        << long_id.err;

    auto r = admin({"import", "--cut", "--skip-existing", "in.csv"});
    ASSERT_EQ(exit_status(r), 0) << r.err;
    EXPECT_EQ(r.err, "prisoner-record-admin: in.csv, line 3, pri_name: cut from 40 to 28 bytes.\n"
                     "prisoner-record-admin: in.csv, line 4, pri_name: cut from 40 to 29 bytes.\n"
                     "prisoner-record-admin: imported 2 records from in.csv; cut 2 values to fit; skipped 2 rows "
                     "whose IDs are already stored.\n");
    // The new records follow directly on the two old ones: a piece kept in between would shift
    // them off their record boundaries.
    EXPECT_EQ(stored(), records(2, "S") + stored_record({"N1", long_name.substr(0, 28), ""}) +
                            stored_record({"N2", std::string(29, 'z'), ""}));
    EXPECT_EQ(file_mode(dir.file(records_file_name)), 0640) << "the register keeps its mode";

    // The first 20 cuts in full, then a count; a row may have several.
    std::string many = csv_header();
    // Each row is too long in two fields, 31 bytes of name and 7 of age, so 11 rows give 22 cuts.
    // The commas after the ID and the name and the 15 at the end make the 17 separators a row
    // needs.
    for (int i = 0; i < 11; ++i) {
        many += "M" + std::to_string(i) + "," + std::string(31, 'n') + ",1234567" + std::string(15, ',') + "\n";
    }
    write_file(dir.file("many.csv"), many);
    auto listed = admin({"import", "--cut", "many.csv"});
    ASSERT_EQ(exit_status(listed), 0) << listed.err;
    std::string expected;
    for (int line = 2; line <= 11; ++line) {
        expected += "prisoner-record-admin: many.csv, line " + std::to_string(line) + ", pri_name: cut from 31 to 29 bytes.\n";
        expected += "prisoner-record-admin: many.csv, line " + std::to_string(line) + ", pri_age: cut from 7 to 5 bytes.\n";
    }
    expected += "prisoner-record-admin: 2 more values cut.\n"
                "prisoner-record-admin: imported 11 records from many.csv; cut 22 values to fit; skipped 0 rows whose "
                "IDs are already stored.\n";
    EXPECT_EQ(listed.err, expected);
}

// ---------------------------------------------------------------------------
// Formats a newcomer finds

TEST_F(Exchange, HelpAndTemplateGiveTheHeaderRowWithNoRegister) {
    // Nothing has been planted, so help has to work in a directory without a register.
    auto help = admin({"import", "--help"});
    ASSERT_EQ(exit_status(help), 0) << help.err;
    EXPECT_NE(help.out.find(field_list() + "\n"), std::string::npos) << help.out;

    struct template_case {
        std::vector<std::string> options;
        std::string printed;
    };
    const std::string tabs = separated(field_list(), '\t');
    std::string object = "{";
    // The template's object names the fields in stored_layout's order with empty strings as
    // values. A comma goes before each key but the first.
    for (const auto& f : stored_layout) object += (object.size() > 1 ? ",\"" : "\"") + std::string(f.name) + "\":\"\"";
    const std::vector<template_case> cases = {
        {{}, field_list() + "\r\n"},
        {{"--delimiter", "tab"}, tabs + "\r\n"},
        {{"--format", "jsonl"}, object + "}\n"},
    };
    // Standard error has to stay empty and standard output has to hold the template alone, so that
    // the output can be saved or piped as an input file without editing.
    for (const template_case& c : cases) {
        std::vector<std::string> args = {"import", "--template"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto printed = admin(args);
        EXPECT_EQ(exit_status(printed), 0) << printed.err;
        EXPECT_EQ(printed.out, c.printed);
        EXPECT_EQ(printed.err, "");
    }
    EXPECT_FALSE(file_exists(records_file())) << "the template needs no register and makes none";

    // The inner call runs first and its output becomes the start of the input. Its header ends in
    // CRLF and the added row in LF, so import has to take both endings in one file.
    auto started = admin({"import", "-"}, admin({"import", "--template"}).out + csv_row("T1", "From the template"));
    ASSERT_EQ(exit_status(started), 0) << started.err;
    EXPECT_EQ(stored(), stored_record({"T1", "From the template"}));
}

TEST_F(Exchange, AWrongHeaderShowsTheHeaderExpectedThenWhatIsWrong) {
    // The sentence that leads the messages when column names are wrong; what is wrong with the
    // header at hand follows it.
    const std::string expected = "prisoner-record-admin: in, line 1: the header must name the eighteen fields, "
                                 "each once, in any order: " + field_list() + ".\n";
    std::string misspelt = field_list();
    // Two letters change places and the length stays eight. One misspelling gives two problems: a
    // column that is no field's name, and a field that no column names.
    misspelt.replace(misspelt.find("pri_name"), 8, "pri_nmae");
    struct header_case {
        const char* what;
        const char* format;
        std::string text;
        std::string after_expected;  // "" when the header expected is not shown
    };
    // With the wrong delimiter the whole header is one column name, shown up to 40 characters and
    // then "...". The line that suggests a --delimiter or --format is advice and is not counted:
    // the semicolon case prints three sentences after the expected header but reports 2 problems.
    // A hundred commas make 101 columns, past the 26 allowed, and get one sentence for the lot.
    const std::vector<header_case> cases = {
        {"a name misspelt", "csv", misspelt + "\n" + csv_row("A"),
         "prisoner-record-admin: in, line 1: column \"pri_nmae\" is not a field's name.\n"
         "prisoner-record-admin: in, line 1: no column names pri_name.\n"
         "prisoner-record-admin: 2 problems; nothing was imported.\n"},
        {"semicolons", "csv", separated(field_list(), ';') + "\n",
         "prisoner-record-admin: in, line 1: column \"pri_id;pri_name;pri_age;pri_gender;pri_w...\" is not a field's name.\n"
         "prisoner-record-admin: in, line 1: no column names a field.\n"
         "prisoner-record-admin: in, line 1: the header's names are separated by semicolons: --delimiter ';' reads it.\n"
         "prisoner-record-admin: 2 problems; nothing was imported.\n"},
        {"TABs", "csv", separated(field_list(), '\t') + "\r\n",
         "prisoner-record-admin: in, line 1: column \"pri_id\tpri_name\tpri_age\tpri_gender\tpri_w...\" is not a field's name.\n"
         "prisoner-record-admin: in, line 1: no column names a field.\n"
         "prisoner-record-admin: in, line 1: the header's names are separated by TABs: --delimiter tab reads it.\n"
         "prisoner-record-admin: 2 problems; nothing was imported.\n"},
        {"eight strays shown, then a count", "csv", field_list().substr(0, field_list().find(",place_court")) + std::string(16, ',') + "\n",
         std::string() +
             [] {
                 std::string lines;
                 // Ten names are left before place_court, and 16 more commas add 16 columns
                 // without a name: 26 in all, just within the limit. Eight are shown one by one
                 // and eight are counted in one sentence. With the sentence on missing names that
                 // makes 10 problems.
                 for (int i = 0; i < 8; ++i) lines += "prisoner-record-admin: in, line 1: column \"\" is not a field's name.\n";
                 return lines;
             }() +
             "prisoner-record-admin: in, line 1: 8 more columns not a field's name or naming one again.\n"
             "prisoner-record-admin: in, line 1: no column names place_court, pri_lawyer, pri_punishment, "
             "pri_punishments, pri_punishmented, pri_emergencys, pri_emergencies, pri_emergence.\n"
             "prisoner-record-admin: 10 problems; nothing was imported.\n"},
        {"a header of commas", "csv", std::string(100, ',') + "\n",
         "prisoner-record-admin: in, line 1: the header has 101 columns, more than the eighteen fields and 8 others.\n"
         "prisoner-record-admin: 1 problem; nothing was imported.\n"},
        {"JSON Lines read as CSV", "csv", jsonl_row("A"),
         "prisoner-record-admin: in, line 1: a quote inside a value that does not start with one.\n"
         "prisoner-record-admin: in, line 1: the file looks like JSON Lines: --format jsonl reads it.\n"
         "prisoner-record-admin: 1 problem; nothing was imported.\n"},
    };
    for (const header_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir.file("in"), c.text);
        auto r = admin({"import", "--format", c.format, "in"});
        EXPECT_EQ(exit_status(r), 1);
        // A text that starts with a brace is the JSON case. It fails on a quote while the line is
        // split into values, before there are names to compare, so the expected header is not
        // shown. The text must not be empty, since front() needs a character.
        const bool shows_expected = c.text.front() != '{';
        EXPECT_EQ(r.err, (shows_expected ? expected : "") + c.after_expected);
        EXPECT_FALSE(file_exists(records_file()));
    }

    write_file(dir.file("in"), csv_header() + csv_row("A"));
    // The reverse mistake: CSV read as JSON Lines.
    auto csv_as_jsonl = admin({"import", "--format", "jsonl", "in"});
    EXPECT_EQ(exit_status(csv_as_jsonl), 1);
    EXPECT_EQ(csv_as_jsonl.err.substr(0, csv_as_jsonl.err.find("line 2")),
              "prisoner-record-admin: in, line 1: the line is not a JSON object.\n"
              "prisoner-record-admin: in, line 1: the line looks like a CSV header: import reads CSV when --format "
              "jsonl is left out.\nprisoner-record-admin: in, ");
}

TEST_F(Exchange, BlankLinesAtTheEndAndOtherDelimitersAreRead) {
    struct readable_case {
        const char* what;
        std::vector<std::string> options;
        std::string text;
    };
    const std::string rows = csv_row("A1", "Ann") + csv_row("B2", "Bob");
    // The CSV case ends in lines that are empty, CRLF alone, spaces and a TAB. JSON Lines may also
    // have blank lines before and between objects, which CSV refuses. The 13 replaced characters
    // are the empty pri_name member: ten for the quoted key, one for the colon and two for the
    // empty value.
    const std::vector<readable_case> cases = {
        {"blank lines at the end", {}, csv_header() + rows + "\n\r\n  \n\t\n"},
        {"semicolons", {"--delimiter", ";"}, separated(csv_header() + rows, ';') + "\n"},
        {"TABs", {"--delimiter", "tab"}, separated(csv_header() + rows, '\t')},
        {"JSON Lines with blank lines", {"--format", "jsonl"},
         "\n" + jsonl_row("A1").replace(jsonl_row("A1").find("\"pri_name\":\"\""), 13, "\"pri_name\":\"Ann\"") + " \r\n\n" +
             jsonl_row("B2").replace(jsonl_row("B2").find("\"pri_name\":\"\""), 13, "\"pri_name\":\"Bob\"") + "\n\n"},
    };
    for (const readable_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Here `stored` is the register import_fresh returned, and within the loop it hides the
        // fixture's stored(), which would read another directory.
        auto [r, stored] = import_fresh(c.options, c.text);
        ASSERT_EQ(exit_status(r), 0) << r.err;
        // The same two records are expected of each case, so neither the delimiter nor the format
        // may leave a trace in the register.
        EXPECT_EQ(stored, stored_record({"A1", "Ann"}) + stored_record({"B2", "Bob"}));
    }
    // A value may hold the delimiter when it is quoted.
    write_file(dir.file("in"), separated(csv_header(), ';') + "A1;\"Smith; Ann\"" + std::string(16, ';') + "\n");
    // The quoted semicolon belongs to the name; the one after the ID and the 16 at the end are the
    // 17 separators. This import goes into the fixture's directory, which the table above left
    // without a register.
    ASSERT_EQ(exit_status(admin({"import", "--delimiter", ";", "in"})), 0);
    EXPECT_EQ(stored(), stored_record({"A1", "Smith; Ann"}));
}

// A file export --spreadsheet wrote (its byte-order mark and the ' before
// a cell a spreadsheet would take for a formula) is never stored with the
// guards: plain import refuses it, --spreadsheet reads it back exactly.
TEST_F(Exchange, ASpreadsheetExportIsRefusedOrReadBackExactly) {
    // Record G1 holds values that begin with ' of their own: before =, doubled before +, and
    // before plain text. Reading the file back must return these quotes as they were and remove
    // just what the export added.
    const std::string original = awkward_register(40) + stored_record({"G1", "'=already guarded", "''+1", "'plain"});
    plant(original);
    ASSERT_EQ(exit_status(admin({"export", "--spreadsheet", "-o", "sheet.csv"})), 0);
    // A precondition for the rest: the register has to hold a value =1+2 and the export has to
    // have guarded it, or the refusal below would have nothing to find.
    ASSERT_NE(read_file(dir.file("sheet.csv")).find(",'=1+2,"), std::string::npos) << "the export guards formulas";

    scratch_dir fresh;
    // A sheet with guards looks like sound CSV, so without this refusal the added quotes would be
    // stored as part of the values.
    auto refused = admin({"-C", fresh.path(), "import", dir.file("sheet.csv")});
    EXPECT_EQ(exit_status(refused), 1);
    EXPECT_NE(refused.err.find(": starts with the ' that export --spreadsheet writes before a value a spreadsheet "
                               "would take for a formula; import --spreadsheet reads such a file back exactly.\n"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(file_exists(fresh.file(records_file_name)));

    // Goes into the same directory as the refused run, which left no register there. The result
    // can therefore equal the original only if the rows were stored once, without the guards.
    auto back = admin({"-C", fresh.path(), "import", "--spreadsheet", dir.file("sheet.csv")});
    ASSERT_EQ(exit_status(back), 0) << back.err;
    EXPECT_EQ(read_file(fresh.file(records_file_name)), original);
}

// ---------------------------------------------------------------------------
// Encodings

TEST_F(Exchange, InputEncodingReadsAFileThatIsNotUtf8) {
    // e acute: 0xE9 in latin1 and cp1252, C3 A9 in UTF-8; 0x80 is the euro
    // sign in cp1252 only.
    const std::string latin1 = csv_header() + csv_row("L1", "Ren\xe9");
    // FF FE is the byte-order mark in little-endian order, which tells a reader of plain "UTF-16"
    // that the low byte comes first.
    std::string utf16 = "\xff\xfe";  // little-endian, with its byte-order mark
    // Each ASCII character becomes its own byte and a zero byte. This holds only for ASCII, so the
    // accented letter is put in separately.
    for (char c : csv_header() + csv_row("U1", "Ren")) utf16 += std::string{c, '\0'};
    // After "Ren" csv_row writes 16 commas and an LF, 17 characters of two bytes each, hence 34.
    // The length 2 is passed because the literal contains a NUL, at which a plain C string would
    // end.
    utf16.insert(utf16.size() - 34, "\xe9\x00", 2);  // after "Ren": the row's 17 commas and LF follow
    struct encoded_case {
        const char* what;
        std::vector<std::string> options;
        std::string text;
        std::string stored;
    };
    // --input-encoding says how the file is read and --encoding how its text is stored, UTF-8 when
    // left out. The latin1 file therefore gives C3 A9 in the first case and the single byte E9 in
    // the third.
    const std::vector<encoded_case> cases = {
        {"latin1 into UTF-8", {"--input-encoding", "latin1"}, latin1, stored_record({"L1", "Ren\xc3\xa9"})},
        {"UTF-16 into UTF-8", {"--input-encoding", "UTF-16"}, utf16, stored_record({"U1", "Ren\xc3\xa9"})},
        {"latin1 into cp1252", {"--input-encoding", "latin1", "--encoding", "cp1252"}, latin1,
         stored_record({"L1", "Ren\xe9"})},
        {"cp1252 as it is read", {"--input-encoding", "cp1252", "--encoding", "cp1252"},
         csv_header() + csv_row("E1", "5 \x80"), stored_record({"E1", "5 \x80"})},
    };
    for (const encoded_case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [r, stored] = import_fresh(c.options, c.text);
        ASSERT_EQ(exit_status(r), 0) << r.err;
        EXPECT_EQ(stored, c.stored);
    }

    // --encoding alone expects UTF-8, and says so.
    write_file(dir.file("latin1.csv"), latin1);
    // The byte E9 is followed by a comma, which cannot continue a UTF-8 sequence. The refusal
    // names the place and offers two ways on, since the right one depends on the encoding the
    // register is to be kept in.
    auto as_utf8 = admin({"import", "--encoding", "latin1", "latin1.csv"});
    EXPECT_EQ(exit_status(as_utf8), 1);
    EXPECT_EQ(as_utf8.err, "prisoner-record-admin: latin1.csv is not UTF-8 (line 2, pri_name: byte 0xE9); "
                           "--input-encoding latin1 (or the file's own encoding) stores its text as UTF-8, and "
                           "--input-encoding latin1 --encoding latin1 keeps it in latin1, for a register kept in that "
                           "8-bit encoding; nothing was imported.\n");
    // 0x81 is no character of cp1252.
    write_file(dir.file("cp1252.csv"), csv_header() + csv_row("A") + csv_row("B", "x\x81y"));
    auto invalid = admin({"import", "--input-encoding", "cp1252", "cp1252.csv"});
    EXPECT_EQ(exit_status(invalid), 1);
    EXPECT_EQ(invalid.err, "prisoner-record-admin: cp1252.csv, line 3: text that is not valid cp1252 (--input-encoding "
                           "names the file's encoding).\nprisoner-record-admin: 1 problem; nothing was imported.\n");
    // A name that is no encoding is a mistake in the command and exits with 2; text that does not
    // fit its encoding exits with 1.
    EXPECT_EQ(exit_status(admin({"import", "--input-encoding", "no-such-encoding", "cp1252.csv"})), 2);
    // Covers the three refused imports above, which ran in the fixture's directory; the cases of
    // the table each had their own.
    EXPECT_FALSE(file_exists(records_file()));
}

// check notes the records a format holding Unicode cannot take as they
// are, and export names each of them.
// A register kept in an 8-bit encoding, exported as CSV (its bytes as
// stored): read as it is, the file is refused in one sentence, nothing
// stored; read in its encoding and stored in it again, it comes back byte
// for byte.
TEST_F(Exchange, AFileNotInUtf8IsRefusedAndAn8BitRegistersExportComesBackByteForByte) {
    std::string eight_bit;
    for (int i = 0; i < 6; ++i) {
        // The odd ones, E1, E3 and E5, get E9 in the name; E3, E4 and E5 get 80 in the weight. E0
        // alone is plain ASCII.
        eight_bit += stored_record({"E" + std::to_string(i), i % 2 ? "Ren\xe9" : "ok", "", "", i > 2 ? "5 \x80" : ""});
    }
    plant(eight_bit);
    // CSV without an encoding option passes the stored bytes through, so this export succeeds
    // although the text is not UTF-8.
    auto exported = admin({"export", "-o", "old.csv"});
    ASSERT_EQ(exit_status(exported), 0) << exported.err;

    scratch_dir fresh;
    auto refused = admin({"-C", fresh.path(), "import", dir.file("old.csv")});
    EXPECT_EQ(exit_status(refused), 1);
    EXPECT_EQ(refused.err, "prisoner-record-admin: " + dir.file("old.csv") + " is not UTF-8 (line 3, pri_name: byte "
                           "0xE9; line 5, pri_name: byte 0xE9; line 6, pri_weight: byte 0x80; and 1 more line); "
                           "--input-encoding cp1252 (or the file's own encoding) stores its text as UTF-8, and "
                           "--input-encoding cp1252 --encoding cp1252 keeps it in cp1252, for a register kept in "
                           "that 8-bit encoding; nothing was imported.\n");
    EXPECT_FALSE(file_exists(fresh.file(records_file_name)));

    // Naming the same encoding for reading and storing turns each character back into the byte it
    // came from; with --input-encoding alone the register would hold UTF-8 and differ.
    auto back = admin({"-C", fresh.path(), "import", "--input-encoding", "cp1252", "--encoding", "cp1252",
                       dir.file("old.csv")});
    ASSERT_EQ(exit_status(back), 0) << back.err;
    EXPECT_EQ(read_file(fresh.file(records_file_name)), eight_bit);
}

// A register written in an 8-bit encoding takes --encoding; one that mixes
// such text with UTF-8 would have its UTF-8 turned into other characters,
// and its records are to be mended instead.
TEST_F(Exchange, CheckNotesFieldsNotInUtf8AndExportNamesEveryRecord) {
    // The two cases differ only in the names of the first three records. That is enough to change
    // the advice, because converting the register with --encoding would garble UTF-8 text already
    // in it.
    struct {
        const char* what;
        std::string first_three_names;
        std::string note_advice, export_advice;
    } cases[] = {
        {"8-bit text alone", "ok",
         "export --format jsonl, sqlite and postgresql need --encoding ENC, the register's 8-bit encoding "
         "(cp1252, latin1, ...)",
         "--encoding ENC converts a register written in an 8-bit encoding"},
        {"8-bit text beside UTF-8", "Ren\xc3\xa9",
         "the register mixes 8-bit text with UTF-8, which --encoding would turn into other characters: mend these "
         "records before export --format jsonl, sqlite and postgresql",
         "the register mixes 8-bit text with UTF-8, which --encoding would turn into other characters: mend these "
         "records, which check lists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes;
        for (int i = 0; i < 25; ++i) {
            const std::string id = "R" + std::to_string(i);
            // R0 to R2 are valid UTF-8 in both cases. The other 22 of the 25 records have the byte
            // E9 at the end of the weight, where no UTF-8 sequence can be complete.
            bytes += i < 3 ? stored_record({id, c.first_three_names}) : stored_record({id, "ok", "", "", "x\xe9"});
        }
        plant(bytes);
        auto checked = admin({"check"});
        EXPECT_EQ(exit_status(checked), 0) << "any 8-bit text is sound";
        // Record numbers start at 1, so R3 is record 4. Five records are named and the other 17
        // counted. They are notes and not problems, which is why the exit status stays 0.
        EXPECT_EQ(checked.out, "note: 22 records have a field that is not valid UTF-8 (record 4, ID \"R3\", pri_weight; "
                               "record 5, ID \"R4\", pri_weight; record 6, ID \"R5\", pri_weight; record 7, ID \"R6\", "
                               "pri_weight; record 8, ID \"R7\", pri_weight; and 17 more): " +
                                   c.note_advice + "\n25 records, 0 problems, 22 notes (22 records not valid UTF-8)\n");

        // The export must write nothing at all to standard output, since a partial export could
        // pass for a whole one.
        auto exported = admin({"export", "--format", "jsonl"});
        EXPECT_EQ(exit_status(exported), 1);
        EXPECT_EQ(exported.out, "");
        std::string named;
        // Twenty records are named, R3 to R22 as records 4 to 23; records 24 and 25 are the "2
        // more records".
        for (int i = 3; i < 23; ++i) {
            named += "prisoner-record-admin: record " + std::to_string(i + 1) + " (ID \"R" + std::to_string(i) +
                     "\"): field pri_weight is not valid UTF-8.\n";
        }
        EXPECT_EQ(exported.err, named + "prisoner-record-admin: 2 more records.\n"
                                        "prisoner-record-admin: 22 records have a field that is not valid UTF-8 (" +
                                    c.export_advice + "); nothing was exported.\n");
    }
}

// ---------------------------------------------------------------------------
// Bulk update

class Update : public admin_tool_test {
protected:
    // The rows' own CSV, as an export writes it.
    std::string csv_of(const std::string& register_bytes) {
        // A separate directory lets a test turn any records into an input file without touching
        // the register it is about to update. The rows come out in the order of the bytes given.
        scratch_dir other;
        write_file(other.file(records_file_name), register_bytes);
        auto exported = admin({"-C", other.path(), "export"});
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns a string.
        EXPECT_EQ(exit_status(exported), 0) << exported.err;
        return exported.out;
    }
};

TEST_F(Update, StoredIdsAreReplacedInPlaceAndNewOnesAdded) {
    // S0 is left out of the input file, S1 and S3 are changed there, and S2 is given as stored:
    // one record for each way an update can treat what is already there, with two of them changed.
    const std::string s0 = stored_record({"S0", "Ann", "30"}), s1 = stored_record({"S1", "Bob", "41"}),
                      s2 = stored_record({"S2", "Cy", "52"}), s3 = stored_record({"S3", "Di", "63"});
    const std::string s1_edited = stored_record({"S1", "Bob Stone", "42", "male"}),
                      s3_edited = stored_record({"S3", "Di", "63", "", "", "", "", "", "fraud"});
    const std::string n1 = stored_record({"N1", "Ed"}), n2 = stored_record({"N2", "Flo"});
    write_file(records_file(), s0 + s1 + s2 + s3 + "trailing", 0640);
    // In another order than the register's, and S2 as stored.
    write_file(dir.file("edited.csv"), csv_of(n1 + s3_edited + s2 + s1_edited + n2));
    // The inode number tells a register replaced by a new file from one left alone, which
    // comparing the contents could not do when nothing has changed.
    const ino_t inode_before = [&] {
        struct stat st {};
        stat(records_file().c_str(), &st);
        return st.st_ino;
    }();

    // S1 and S3 are updated, S2 is unchanged, and N1 and N2 are added. S0 is in no row, so it
    // stays and is not counted.
    auto r = admin({"import", "--update", "edited.csv"});
    ASSERT_EQ(exit_status(r), 0) << r.err;
    EXPECT_EQ(r.err, "prisoner-record-admin: updated 2 records, left 1 unchanged and added 2 from edited.csv; cut 0 "
                     "values to fit.\n");
    // Updated records keep their places whatever the order of the rows; new ones follow at the end
    // in the file's order, N1 before N2. The trailing bytes are gone.
    EXPECT_EQ(stored(), s0 + s1_edited + s2 + s3_edited + n1 + n2);
    EXPECT_EQ(file_mode(records_file()), 0640);

    // The same file again changes nothing, and the register is not
    // rewritten.
    struct stat st {};
    stat(records_file().c_str(), &st);
    const ino_t inode_after = st.st_ino;
    EXPECT_NE(inode_after, inode_before) << "the update replaced the register as a whole";
    // Now the five rows match what is stored, the two added before included, so five are unchanged
    // and there is nothing to write.
    auto again = admin({"import", "--update", "edited.csv"});
    ASSERT_EQ(exit_status(again), 0) << again.err;
    EXPECT_EQ(again.err, "prisoner-record-admin: updated 0 records, left 5 unchanged and added 0 from edited.csv; "
                         "cut 0 values to fit.\n");
    stat(records_file().c_str(), &st);
    EXPECT_EQ(st.st_ino, inode_after);
    EXPECT_EQ(stored(), s0 + s1_edited + s2 + s3_edited + n1 + n2);
}

// A row whose text is the stored record's, where the stored bytes after a
// field's NUL differ, is no change: the record stays byte for byte, and a
// file of only such rows rewrites nothing.
TEST_F(Update, BytesAfterANulAreNoChange) {
    // The length 8 takes in the five letters, the NUL and the two bytes after it; without it the
    // string would end at "theft" and the record would have no leftover bytes to keep.
    const std::string junk_after_nul = bytes_of(with_field(record_of(stored_record({"S0", "Ann", "30"})), "pri_crime", std::string("theft\0zz", 8)));
    const std::string s1 = stored_record({"S1", "Bob"});
    write_file(records_file(), junk_after_nul + s1);
    struct stat before {};
    stat(records_file().c_str(), &before);
    // The row's crime is plain "theft", made from a record without leftover bytes. Text and stored
    // record are equal up to the NUL but differ as bytes, so a comparison of whole records would
    // call this an update.
    write_file(dir.file("same.csv"), csv_of(stored_record({"S0", "Ann", "30", "", "", "", "", "", "theft"}) + s1));
    auto same = admin({"import", "--update", "same.csv"});
    ASSERT_EQ(exit_status(same), 0) << same.err;
    EXPECT_EQ(same.err, "prisoner-record-admin: updated 0 records, left 2 unchanged and added 0 from same.csv; cut 0 "
                        "values to fit.\n");
    struct stat after {};
    stat(records_file().c_str(), &after);
    // An equal inode number shows that the register was not replaced, which the count in the
    // message alone would not prove.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the register was rewritten";
    EXPECT_EQ(stored(), junk_after_nul + s1);

    // Beside a real update, such a record is still kept byte for byte.
    write_file(dir.file("edited.csv"), csv_of(stored_record({"S0", "Ann", "30", "", "", "", "", "", "theft"}) +
                                              stored_record({"S1", "Bob Stone"})));
    // The change to S1 forces a new register to be written, so this time S0 has to be copied into
    // it.
    auto edited = admin({"import", "--update", "edited.csv"});
    ASSERT_EQ(exit_status(edited), 0) << edited.err;
    EXPECT_NE(edited.err.find("updated 1 record, left 1 unchanged and added 0"), std::string::npos) << edited.err;
    // S0 still has its bytes after the NUL, so it was taken from the old register and not rebuilt
    // from the row, which does not have them.
    EXPECT_EQ(stored(), junk_after_nul + stored_record({"S1", "Bob Stone"}));
}

TEST_F(Update, RefusedUpdatesLeaveTheRegisterByteIdentical) {
    // S0 is stored twice, as records 1 and 3, so a row for it has no single record to replace.
    const std::string kept = stored_record({"S0", "Ann"}) + stored_record({"S1", "Bob"}) + stored_record({"S0", "Twin"});
    struct refused_case {
        const char* what;
        std::vector<std::string> args;
        std::string text;
        std::string said;
        int status;
    };
    const std::vector<refused_case> cases = {
        {"an ID stored twice", {"--update"}, csv_header() + csv_row("S1", "Bo") + csv_row("S0", "Anne"),
         "prisoner-record-admin: in.csv, line 3, pri_id: the ID \"S0\" is stored more than once (records 1 and 3): "
         "--update cannot tell which to replace.\nprisoner-record-admin: 1 problem; nothing was imported.\n", 1},
        {"a bad row", {"--update"}, csv_header() + csv_row("S1", "Bo") + csv_row("N1", std::string(30, 'n')),
         "prisoner-record-admin: in.csv, line 3, pri_name: is 30 bytes long; the field holds at most 29 (--cut cuts "
         "it).\nprisoner-record-admin: 1 problem; nothing was imported.\n", 1},
        {"an ID given twice", {"--update"}, csv_header() + csv_row("S1", "Bo") + csv_row("S1", "Bob"),
         "prisoner-record-admin: in.csv, line 3, pri_id: the ID \"S1\" is also on line 2.\n"
         "prisoner-record-admin: 1 problem; nothing was imported.\n", 1},
        {"with --skip-existing", {"--update", "--skip-existing"}, csv_header() + csv_row("S1", "Bo"),
         "prisoner-record-admin: --skip-existing and --update do not go together: a row whose ID is stored is "
         "either skipped or put in the record's place; see 'prisoner-record-admin import --help'.\n", 2},
    };
    // The register is planted and the input written again for each case, so the comparison with
    // `kept` tests that case alone.
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.what);
        plant(kept);
        write_file(dir.file("in.csv"), c.text);
        std::vector<std::string> args = {"import"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("in.csv");
        auto r = admin(args);
        EXPECT_EQ(exit_status(r), c.status);
        EXPECT_EQ(r.err, c.said);
        EXPECT_EQ(stored(), kept);
        EXPECT_FALSE(file_exists(dir.file(temp_file_name)));
    }
}

TEST_F(Exchange, ImportIsRefusedWhileASessionRuns) {
    // Done before the program starts, so that log_in below can get through the login.
    session::set_quick_login(dir);
    plant(records(2));
    write_file(dir.file("in.csv"), csv_header() + csv_row("NEW"));
    // The session runs in the directory the import is to write, so the two compete for the same
    // lock.
    pty_session program(dir.path());
    session::log_in(program);

    auto refused = admin({"import", "in.csv"});
    EXPECT_EQ(exit_status(refused), 1);
    // The refusal names the process that holds the lock, built here from the session's own pid, so
    // a message naming another process would fail.
    EXPECT_EQ(refused.err, "prisoner-record-admin: a session is using the register in this directory, and import "
                           "writes the register; " +
                               lock_held_by(program.pid(), "prisoner-record") + "; try again once the session has ended.\n");
    EXPECT_EQ(stored(), records(2));

    // These keys end the session. wait_exit has to come before the next import, which could
    // otherwise still find the lock taken.
    program.type("6\r");
    program.type("k");
    program.wait_exit();
    // The same command on the same file now succeeds, so it was the session, and not the input,
    // that stood in the way.
    auto after = admin({"import", "in.csv"});
    EXPECT_EQ(exit_status(after), 0) << after.err;
}

// Into a register with records the new one is a copy with the rows after
// it; into an empty one, the rows' own file: both are killed.
TEST_F(Exchange, AKilledImportLeavesTheOldRegisterOrAllTheNewRecords) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer slows the tool down considerably, so that build uses fewer rows and fewer
    // kills.
    constexpr int rows = 30'000, kills = 3;
#else
    constexpr int rows = 150'000, kills = 8;
#endif
    std::string input = csv_header();
    // The loop number makes each ID unique and different from the OLD ones, so the uncut import
    // cannot fail on a repeated ID.
    for (int i = 0; i < rows; ++i) input += csv_row("N" + std::to_string(i), "Name " + std::to_string(i));
    write_file(dir.file("in.csv"), input);
    // A fixed seed repeats the same random sequence on each run; the moments still vary with the
    // time measured below.
    std::mt19937 random(13);
    for (const std::string& old_register : {records(2'000, "OLD"), std::string()}) {
        SCOPED_TRACE(old_register.empty() ? "an empty register" : "a register of 2,000 records");
        plant(old_register);
        // The whole import once, uncut: its result, and how long it takes.
        auto started = std::chrono::steady_clock::now();
        // This run gives both the register to compare with and the span over which the kills are
        // spread. The time includes starting the process and reading the input.
        ASSERT_EQ(exit_status(admin({"import", "in.csv"})), 0);
        const auto took = std::chrono::steady_clock::now() - started;
        const std::string new_register = stored();
        // Makes sure the reference itself is whole: for 2,000 old records and 150,000 rows it must
        // hold exactly 152,000 records.
        ASSERT_EQ(new_register.size(), old_register.size() + rows * record_size);

        int old_seen = 0, new_seen = 0;
        for (int i = 0; i < kills; ++i) {
            // Puts the old register back, since an earlier kill may have landed after the new one
            // was in place. A temp file left by that kill is not removed here.
            plant(old_register);
            std::uniform_int_distribution<long> moment(0, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
            // The first kill the instant the import has the session lock,
            // its file read and checked and nothing written: always before
            // the end. The others at moments drawn over the timed run.
            pid_t pid;
            // Random moments could all fall near the end, so this first, held kill is what
            // guarantees that the old register is seen at least once.
            if (i == 0) {
                pid = spawn_held(dir.path(), admin_command({"import", "in.csv"}), after_session_lock(dir.path()));
                ASSERT_GT(pid, 0) << "the import never took the session lock";
            } else {
                pid = spawn(dir.path(), admin_command({"import", "in.csv"}));
                ASSERT_GE(pid, 0);
                // The moment may lie anywhere from 0 to the full measured time, so a kill can land
                // before the import has begun to write or after it has finished.
                std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
            }
            // An import that has already ended stays a zombie until waitpid collects it, so the
            // pid cannot have passed to another process and the signal does no harm.
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
            // The rows' own file has no name until it is `temp`: nothing else
            // is left but the import's author mark, which no one holds now
            // (and no one believes).
            for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
                const std::string name = entry.path().filename();
                EXPECT_TRUE(name == records_file_name || name == temp_file_name || name == "in.csv" ||
                            name == author_file_name || name == "author.tmp")
                    << name;
            }
            // Asked after waitpid, when the process that left the mark is certainly gone; a mark
            // still believed would name a dead import as a writer.
            EXPECT_FALSE(current_author(dir.file(author_file_name).c_str()));
            const std::string now = stored();
            // Only two outcomes are accepted: the old bytes, or the complete new register. A part
            // of the rows, or an old register cut short, equals neither and fails below.
            if (now == old_register) {
                ++old_seen;
            } else {
                ASSERT_EQ(now, new_register) << "neither the old register nor the old with all new records after kill " << i;
                ++new_seen;
            }
        }
        // Only the old outcome is demanded. Whether a kill lands after the new register is in
        // place depends on timing, so that number is recorded below and not asserted.
        EXPECT_GT(old_seen, 0) << "no kill landed before the import's end";
        // The next import removes the temp a kill left.
        plant(old_register);
        // Runs with whatever the last kill left still in the directory, and must neither fail on
        // it nor mix it into the result.
        ASSERT_EQ(exit_status(admin({"import", "in.csv"})), 0);
        EXPECT_EQ(stored(), new_register);
        EXPECT_FALSE(file_exists(dir.file(temp_file_name)));
        RecordProperty(old_register.empty() ? "kills_new_into_empty" : "kills_new", new_seen);
    }
}

}  // namespace
