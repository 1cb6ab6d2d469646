// import: the round trip from export, text encodings, a table of bad
// files refused whole, its options, the session lock, and a kill half way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "admin_tool.hpp"
#include "record.hpp"
#include "register_image.hpp"
#include "register_session.hpp"
#include "storage.hpp"

namespace {

using namespace register_image;

class Exchange : public admin_tool_test {};

TEST_F(Exchange, RoundTripThroughCsvAndJsonLinesIsByteIdentical) {
    const std::string original = awkward_register(60);
    plant(original);
    for (std::string format : {"csv", "jsonl"}) {
        SCOPED_TRACE(format);
        auto exported = admin({"export", "--format", format});
        ASSERT_EQ(exit_status(exported), 0) << exported.err;
        EXPECT_EQ(exported.err, "prisoner-record-admin: exported 60 records to standard output.\n");

        scratch_dir fresh;
        auto from_pipe = run_script(fresh.path(), exported.out, admin_command({"import", "--format", format, "-"}));
        ASSERT_EQ(exit_status(from_pipe), 0) << from_pipe.err;
        EXPECT_EQ(read_file(fresh.file(records_file_name)), original);
        EXPECT_NE(from_pipe.err.find("imported 60 records from standard input"), std::string::npos)
            << from_pipe.err;

        // The same through files, and -C for the directory they are taken from.
        scratch_dir other;
        auto to_file = admin({"export", "--format", format, "-o", "out." + format});
        ASSERT_EQ(exit_status(to_file), 0) << to_file.err;
        EXPECT_EQ(read_file(dir.file("out." + format)), exported.out);
        auto from_file = run_script(fresh.path(), "", admin_command({"-C", other.path(), "import", "--format", format,
                                                             dir.file("out." + format)}));
        ASSERT_EQ(exit_status(from_file), 0) << from_file.err;
        EXPECT_EQ(read_file(other.file(records_file_name)), original);
    }
}

std::string csv_header() { return field_list() + "\n"; }

// A CSV row with an ID and a name, the other fields empty.
std::string csv_row(const std::string& id, const std::string& name = "N") {
    return id + "," + name + std::string(record_field_count - 2, ',') + "\n";
}

std::string jsonl_row(const std::string& id, const std::string& extra = "") {
    std::string row = "{";
    for (const stored_field& f : record_fields) {
        row += (row.size() > 1 ? "," : "") + ("\"" + std::string(f.name) + "\":\"") + (f.name == "pri_id" ? id : "") + "\"";
    }
    return row + extra + "}\n";
}

// Members after the eighteen: ,"k1":"",...
std::string extra_keys(int count) {
    std::string members;
    for (int i = 1; i <= count; ++i) members += ",\"k" + std::to_string(i) + "\":\"\"";
    return members;
}

TEST_F(Exchange, ImportStoresUtf8AsReadOrConvertedToTheNamedEncoding) {
    auto as_read = admin({"import", "-"}, csv_header() + csv_row("C1", "Ren\xc3\xa9"));
    ASSERT_EQ(exit_status(as_read), 0) << as_read.err;
    EXPECT_EQ(stored(), stored_record({"C1", "Ren\xc3\xa9", ""}));

    auto converted = admin({"import", "--encoding", "latin1", "-"}, csv_header() + csv_row("C2", "Ren\xc3\xa9"));
    ASSERT_EQ(exit_status(converted), 0) << converted.err;
    EXPECT_EQ(stored(), stored_record({"C1", "Ren\xc3\xa9", ""}) +
                            stored_record({"C2", "Ren\xe9", ""}));

    const std::string before = stored();
    auto unmapped = admin({"import", "--encoding", "latin1", "-"}, csv_header() + csv_row("C3", "\xe2\x82\xac"));
    EXPECT_EQ(exit_status(unmapped), 1);
    EXPECT_NE(unmapped.err.find("standard input, line 2, pri_name: holds a character that latin1 cannot hold"),
              std::string::npos)
        << unmapped.err;
    EXPECT_EQ(stored(), before);
}

TEST_F(Exchange, ImportRefusesABadFileWholeAndNamesLineAndField) {
    const std::string kept = records(3, "S");  // S0, S1, S2
    const std::string header = csv_header();
    std::string without_age = header;
    without_age.replace(without_age.find(",pri_age"), 8, "");
    struct bad_file {
        const char* what;
        const char* format;
        std::string text;
        std::string expected;  // in the first problem's sentence
    };
    const std::vector<bad_file> cases = {
        {"missing column", "csv", without_age + "A,N" + std::string(16, ',') + "\n", "line 1: no column names pri_age."},
        {"unknown column", "csv", "pri_idx," + header.substr(7) + csv_row("A"), "line 1: column \"pri_idx\" is not a field's name"},
        {"column twice", "csv", "pri_name," + header + "N," + csv_row("A"), "line 1, pri_name: column named twice"},
        {"too few values", "csv", header + csv_row("A") + "B,N,,\n", "line 3, pri_weight: 4 values where the header has 18 columns"},
        {"one value", "csv", header + "B\n", "line 2, pri_name: 1 value where the header has 18 columns"},
        {"too many values", "csv", header + "A,N" + std::string(17, ',') + "\n", "line 2: 19 values where the header has 18 columns"},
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
        plant(kept + "trailing");  // a trailing piece, which a refused import keeps too
        write_file(dir.file("in"), bad.text);
        auto r = admin({"import", "--format", bad.format, "in"});
        EXPECT_EQ(exit_status(r), 1) << r.err;
        EXPECT_NE(r.err.find("prisoner-record-admin: in" + std::string(bad.expected[0] == 'l' ? ", " : " ") + bad.expected),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("; nothing was imported.\n"), std::string::npos) << r.err;
        EXPECT_EQ(stored(), kept + "trailing");
        EXPECT_FALSE(file_exists(dir.file(temp_file_name)));
    }
}

TEST_F(Exchange, CutAndSkipExistingAreListedAndCountedAndTheTrailingPieceGoes) {
    write_file(dir.file(records_file_name), records(2, "S") + "piece", 0640);
    // 29 bytes fit the name: the 15th two-byte character would end at byte 30.
    std::string long_name;
    for (int i = 0; i < 20; ++i) long_name += "\xc3\xa9";
    // The skipped row's cut is none of the import's.
    write_file(dir.file("in.csv"), "\xEF\xBB\xBF" + csv_header() + csv_row("S1", std::string(35, 's')) +
                                       csv_row("N1", long_name) + csv_row("N2", std::string(40, 'z')) + csv_row("S0"));
    // An ID is never cut: cut, it would be another ID.
    write_file(dir.file("long_id.csv"), csv_header() + csv_row("ABCDEFGHIJ"));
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
    EXPECT_EQ(stored(), records(2, "S") + stored_record({"N1", long_name.substr(0, 28), ""}) +
                            stored_record({"N2", std::string(29, 'z'), ""}));
    EXPECT_EQ(file_mode(dir.file(records_file_name)), 0640) << "the register keeps its mode";

    // The first 20 cuts in full, then a count; a row may have several.
    std::string many = csv_header();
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

TEST_F(Exchange, ImportIsRefusedWhileASessionRuns) {
    session::set_quick_login(dir);
    plant(records(2));
    write_file(dir.file("in.csv"), csv_header() + csv_row("NEW"));
    pty_session program(dir.path());
    session::log_in(program);

    auto refused = admin({"import", "in.csv"});
    EXPECT_EQ(exit_status(refused), 1);
    EXPECT_EQ(refused.err, "prisoner-record-admin: a session is using the register in this directory, and import "
                           "writes the register; try again once the session has ended.\n");
    EXPECT_EQ(stored(), records(2));

    program.type("6\r");
    program.type("k");
    program.wait_exit();
    auto after = admin({"import", "in.csv"});
    EXPECT_EQ(exit_status(after), 0) << after.err;
}

TEST_F(Exchange, AKilledImportLeavesTheOldRegisterOrAllTheNewRecords) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr int rows = 30'000, kills = 4;
#else
    constexpr int rows = 150'000, kills = 12;
#endif
    const std::string old_register = records(2'000, "OLD");
    std::string input = csv_header();
    for (int i = 0; i < rows; ++i) input += csv_row("N" + std::to_string(i), "Name " + std::to_string(i));
    write_file(dir.file("in.csv"), input);
    plant(old_register);

    // The whole import once, uncut: its result, and how long it takes.
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(exit_status(admin({"import", "in.csv"})), 0);
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string new_register = stored();
    ASSERT_EQ(new_register.size(), old_register.size() + rows * record_size);

    std::mt19937 random(13);
    int old_seen = 0, new_seen = 0;
    for (int i = 0; i < kills; ++i) {
        plant(old_register);
        std::uniform_int_distribution<long> moment(0, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
        pid_t pid = spawn(dir.path(), admin_command({"import", "in.csv"}));
        ASSERT_GE(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        const std::string now = stored();
        if (now == old_register) {
            ++old_seen;
        } else {
            ASSERT_EQ(now, new_register) << "neither the old register nor the old with all new records after kill " << i;
            ++new_seen;
        }
    }
    EXPECT_GT(old_seen, 0) << "no kill landed before the import's end";
    // The next import removes the temp a kill left.
    plant(old_register);
    ASSERT_EQ(exit_status(admin({"import", "in.csv"})), 0);
    EXPECT_EQ(stored(), new_register);
    EXPECT_FALSE(file_exists(dir.file(temp_file_name)));
    RecordProperty("kills_old", old_seen);
    RecordProperty("kills_new", new_seen);
}

}  // namespace
