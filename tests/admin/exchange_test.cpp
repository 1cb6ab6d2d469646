// export and import through the built admin tool: the round trip, each
// format read back by the program that reads it (the sqlite3 command-line
// program; PostgreSQL has a test of its own), the refusals, the session
// lock, and a kill half way through an import.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "login.hpp"
#include "pty_session.hpp"
#include "scratch_dir.hpp"
#include "record.hpp"
#include "register_image.hpp"
#include "storage.hpp"

#ifndef PRISONER_ADMIN_BIN
#define PRISONER_ADMIN_BIN "prisoner-record-admin"
#endif

namespace {

using namespace register_image;

// Every awkward value, spread over the fields of `count` records with IDs
// of their own.
std::string awkward_register(int count) {
    const std::vector<std::string> awkward = {
        "Smith, John",  "say \"hi\"",     "  padded  ",  "a\tb",          "\tleading tab",
        "=1+2",         "+44 7000 0000",  "-5",          "@home",         "'quoted",
        "Jos\xc3\xa9 \xc3\x91\xc3\xba\xc3\xb1""ez", "back\\slash", "", "\xe2\x82\xac 5 and \xe2\x80\x94 dash",
        std::string(60, 'x'), "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
        "trailing ",    " ",
    };
    std::string bytes;
    for (int i = 0; i < count; ++i) {
        std::vector<std::string> values;
        values.push_back("ID" + std::to_string(i));
        for (std::size_t f = 1; f < record_field_count; ++f) values.push_back(awkward[(i + f) % awkward.size()]);
        bytes += stored_record(values);
    }
    return bytes;
}

std::vector<std::string> args(std::initializer_list<std::string> rest) {
    std::vector<std::string> argv = {PRISONER_ADMIN_BIN};
    argv.insert(argv.end(), rest);
    return argv;
}

class Exchange : public testing::Test {
protected:
    script_result admin(std::initializer_list<std::string> rest, std::string_view input = "") {
        return run_script(dir.path(), input, args(rest));
    }
    std::string register_bytes() const { return read_file(dir.file(records_file_name)); }
    void plant(const std::string& bytes) { write_file(dir.file(records_file_name), bytes); }

    scratch_dir dir;
};

int exit_status(const script_result& r) { return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; }

// ---------------------------------------------------------------------------
// The round trip

TEST_F(Exchange, RoundTripThroughCsvAndJsonLinesIsByteIdentical) {
    const std::string original = awkward_register(60);
    plant(original);
    for (std::string format : {"csv", "jsonl"}) {
        SCOPED_TRACE(format);
        auto exported = admin({"export", "--format", format});
        ASSERT_EQ(exit_status(exported), 0) << exported.err;
        EXPECT_EQ(exported.err, "prisoner-record-admin: exported 60 records to standard output.\n");

        scratch_dir fresh;
        auto from_pipe = run_script(fresh.path(), exported.out, args({"import", "--format", format, "-"}));
        ASSERT_EQ(exit_status(from_pipe), 0) << from_pipe.err;
        EXPECT_EQ(read_file(fresh.file(records_file_name)), original);
        EXPECT_NE(from_pipe.err.find("imported 60 records from standard input"), std::string::npos)
            << from_pipe.err;

        // The same through files, and -C for the directory they are taken from.
        scratch_dir other;
        auto to_file = admin({"export", "--format", format, "-o", "out." + format});
        ASSERT_EQ(exit_status(to_file), 0) << to_file.err;
        EXPECT_EQ(read_file(dir.file("out." + format)), exported.out);
        auto from_file = run_script(fresh.path(), "", args({"-C", other.path(), "import", "--format", format,
                                                             dir.file("out." + format)}));
        ASSERT_EQ(exit_status(from_file), 0) << from_file.err;
        EXPECT_EQ(read_file(other.file(records_file_name)), original);
    }
}

TEST_F(Exchange, CsvIsTheFindWriterWithAHeaderAndSpreadsheetsGetAGuard) {
    const std::vector<std::string> nine = {"A1", "=SUM(A1)", "+44 1", "-2", "@x", "\tt", "'q", "plain", "Caf\xc3\xa9"};
    std::vector<std::string> values = nine;
    values.insert(values.end(), nine.begin(), nine.end());
    plant(stored_record(values));
    auto plain = admin({"export"});
    ASSERT_EQ(exit_status(plain), 0) << plain.err;
    std::string header;
    for (const stored_field& f : record_fields) header += std::string(header.empty() ? "" : ",") + std::string(f.name);
    const std::string row_plain = "A1,=SUM(A1),+44 1,-2,@x,\"\tt\",'q,plain,Caf\xc3\xa9";
    EXPECT_EQ(plain.out, header + "\r\n" + row_plain + ",A1,=SUM(A1),+44 1,-2,@x,\"\tt\",'q,plain,Caf\xc3\xa9\r\n");

    auto guarded = admin({"export", "--spreadsheet"});
    ASSERT_EQ(exit_status(guarded), 0) << guarded.err;
    const std::string row_guarded = "A1,'=SUM(A1),'+44 1,'-2,'@x,'\tt,'q,plain,Caf\xc3\xa9";
    EXPECT_EQ(guarded.out, "\xEF\xBB\xBF" + header + "\r\n" + row_guarded + "," + row_guarded + "\r\n");
}

// ---------------------------------------------------------------------------
// Text encodings

TEST_F(Exchange, JsonLinesAndDatabasesTakeUtf8OrTheNamedEncoding) {
    // cp1252: 0xE9 is e acute, 0x80 the euro sign; 0x81 is no character.
    plant(stored_record({"B7", "Ren\xe9 \x80"}) + stored_record({"B8", "ok"}));
    auto utf8 = admin({"export", "--format", "jsonl"});
    EXPECT_EQ(exit_status(utf8), 1);
    EXPECT_EQ(utf8.out, "") << "nothing is written when a field is not valid";
    EXPECT_EQ(utf8.err, "prisoner-record-admin: record 1 (ID \"B7\"): field pri_name is not valid UTF-8; "
                        "nothing was exported.\n");

    auto converted = admin({"export", "--format", "jsonl", "--encoding", "cp1252"});
    ASSERT_EQ(exit_status(converted), 0) << converted.err;
    EXPECT_EQ(converted.out.find("{\"pri_id\":\"B7\",\"pri_name\":\"Ren\xc3\xa9 \xe2\x82\xac\",\"pri_age\":\"\","), 0u)
        << converted.out;
    auto csv = admin({"export", "--encoding", "cp1252"});
    ASSERT_EQ(exit_status(csv), 0) << csv.err;
    EXPECT_NE(csv.out.find("\r\nB7,Ren\xc3\xa9 \xe2\x82\xac,"), std::string::npos);

    plant(stored_record({"B9", "ok", "x\x81y"}));
    auto undefined = admin({"export", "--format", "sqlite", "-o", "db", "--encoding", "cp1252"});
    EXPECT_EQ(exit_status(undefined), 1);
    EXPECT_NE(undefined.err.find("record 1 (ID \"B9\"): field pri_age is not valid cp1252"), std::string::npos)
        << undefined.err;
    EXPECT_FALSE(file_exists(dir.file("db")));
}

TEST_F(Exchange, ImportStoresUtf8AsReadOrConvertedToTheNamedEncoding) {
    const std::string header = "pri_id,pri_name,pri_age,pri_gender,pri_weight,pri_height,pri_haircolor,"
                               "pri_eyecolor,pri_crime,pri_convictedf,place_court,pri_lawyer,pri_punishment,"
                               "pri_punishments,pri_punishmented,pri_emergencys,pri_emergencies,pri_emergence\n";
    const std::string rest = ",,,,,,,,,,,,,,,,\n";
    auto as_read = admin({"import", "-"}, header + "C1,Ren\xc3\xa9" + rest);
    ASSERT_EQ(exit_status(as_read), 0) << as_read.err;
    EXPECT_EQ(register_bytes(), stored_record({"C1", "Ren\xc3\xa9", ""}));

    auto converted = admin({"import", "--encoding", "latin1", "-"}, header + "C2,Ren\xc3\xa9" + rest);
    ASSERT_EQ(exit_status(converted), 0) << converted.err;
    EXPECT_EQ(register_bytes(), stored_record({"C1", "Ren\xc3\xa9", ""}) +
                                    stored_record({"C2", "Ren\xe9", ""}));

    const std::string before = register_bytes();
    auto unmapped = admin({"import", "--encoding", "latin1", "-"}, header + "C3,\xe2\x82\xac" + rest);
    EXPECT_EQ(exit_status(unmapped), 1);
    EXPECT_NE(unmapped.err.find("standard input, line 2, pri_name: holds a character that latin1 cannot hold"),
              std::string::npos)
        << unmapped.err;
    EXPECT_EQ(register_bytes(), before);
}

// ---------------------------------------------------------------------------
// The real readers: the sqlite3 command-line program

std::vector<std::string> sqlite3(const std::string& db, const std::string& dir, std::initializer_list<std::string> commands) {
    std::vector<std::string> argv = {"sqlite3", "-batch", db};
    argv.insert(argv.end(), commands);
    auto r = run_script(dir, "", argv);
    EXPECT_EQ(exit_status(r), 0) << r.err;
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(r.out.substr(start, end - start));
    }
    return lines;
}

bool have_sqlite3() { return system("command -v sqlite3 >/dev/null 2>&1") == 0; }

// Every value of every record, as the sqlite3 program prints a table in
// its quote mode (SQL literals, one row a line, in record order).
std::vector<std::string> quoted_rows(const std::string& bytes) {
    std::vector<std::string> rows;
    for (std::size_t at = 0; at + record_size <= bytes.size(); at += record_size) {
        rcrd r;
        std::memcpy(&r, bytes.data() + at, record_size);
        std::string row;
        for (const stored_field& f : record_fields) {
            std::string value(field_text(r, f));
            std::string quoted = "'";
            for (char c : value) quoted += c == '\'' ? std::string("''") : std::string(1, c);
            row += (row.empty() ? "" : ",") + quoted + "'";
        }
        rows.push_back(row);
    }
    return rows;
}

std::string field_list() {
    std::string list;
    for (const stored_field& f : record_fields) list += (list.empty() ? "" : ",") + std::string(f.name);
    return list;
}

TEST_F(Exchange, TheSqlite3ProgramReadsTheCsvAndTheDatabaseBackWhole) {
    if (!have_sqlite3()) GTEST_SKIP() << "the sqlite3 program (Debian package sqlite3) is not installed";
    const std::string original = awkward_register(40);
    plant(original);
    const std::vector<std::string> expected = quoted_rows(original);

    ASSERT_EQ(exit_status(admin({"export", "-o", "all.csv"})), 0);
    auto loaded = sqlite3("csv.db", dir.path(), {".import --csv all.csv prisoners", ".mode quote",
                                                 "SELECT " + field_list() + " FROM prisoners"});
    EXPECT_EQ(loaded, expected);

    auto exported = admin({"export", "--format", "sqlite", "-o", "out.db", "--table", "Register_2"});
    ASSERT_EQ(exit_status(exported), 0) << exported.err;
    EXPECT_EQ(exported.err, "prisoner-record-admin: exported 40 records to out.db.\n");
    std::string columns = "record INTEGER PRIMARY KEY";
    for (const stored_field& f : record_fields) columns += ", " + std::string(f.name) + " TEXT NOT NULL";
    auto schema = sqlite3("out.db", dir.path(), {".schema"});
    ASSERT_EQ(schema.size(), 2u);
    EXPECT_NE(schema[0].find("\"Register_2\" (" + columns + ")"), std::string::npos) << schema[0];
    EXPECT_EQ(schema[1], "CREATE INDEX \"Register_2_pri_id\" ON \"Register_2\" (pri_id);");
    EXPECT_EQ(sqlite3("out.db", dir.path(), {"SELECT count(*), min(record), max(record) FROM Register_2"}),
              std::vector<std::string>{"40|1|40"});
    auto sample = sqlite3("out.db", dir.path(), {".mode quote",
                                                 "SELECT " + field_list() + " FROM Register_2 WHERE record IN (1, 17, 40) ORDER BY record"});
    EXPECT_EQ(sample, (std::vector<std::string>{expected[0], expected[16], expected[39]}));
    EXPECT_EQ(sqlite3("out.db", dir.path(), {"SELECT record FROM Register_2 WHERE pri_id = 'ID17'"}),
              std::vector<std::string>{"18"});
}

TEST_F(Exchange, AnExistingOutputFileIsReplacedOnlyWithForceAndNothingHalfMadeStays) {
    plant(awkward_register(3));
    write_file(dir.file("out.db"), "keep me");
    auto refused = admin({"export", "--format", "sqlite", "-o", "out.db"});
    EXPECT_EQ(exit_status(refused), 1);
    EXPECT_EQ(refused.err, "prisoner-record-admin: out.db already exists; --force replaces it.\n");
    EXPECT_EQ(read_file(dir.file("out.db")), "keep me");

    auto forced = admin({"export", "--format", "sqlite", "-o", "out.db", "--force"});
    ASSERT_EQ(exit_status(forced), 0) << forced.err;
    EXPECT_EQ(read_file(dir.file("out.db")).substr(0, 16), std::string("SQLite format 3\0", 16));

    auto listing = run_script(dir.path(), "", {"ls", "-A"});
    EXPECT_EQ(listing.out, "filename\nout.db\n") << "no temporary file left behind";

    const std::string before = register_bytes();
    auto onto_register = admin({"export", "-o", "filename", "--force"});
    EXPECT_EQ(exit_status(onto_register), 1);
    EXPECT_EQ(onto_register.err, "prisoner-record-admin: filename is the register itself; an export goes to "
                                 "another file.\n");
    EXPECT_EQ(register_bytes(), before);
}

TEST_F(Exchange, ATerminalGetsStoredTextShownSafely) {
    plant(stored_record({"T1", "evil\x1b]0;owned\x07", "\xc2\x9b" "31m"}));
    pty_session terminal(dir.path(), args({"export"}));
    ASSERT_EQ(terminal.wait_exit(), 0);
    EXPECT_NE(terminal.screen().find("T1,evil^[]0;owned^G,\\xC2\\x9B31m,"), std::string::npos) << terminal.screen();
    EXPECT_EQ(terminal.screen().find('\x1b'), std::string::npos);
}

TEST_F(Exchange, AnExportStoppedBySignalLeavesNoFileBehind) {
    plant(records(100'000));
    for (int signal_number : {SIGINT, SIGTERM}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (chdir(dir.path().c_str()) != 0) _exit(127);
            execl(PRISONER_ADMIN_BIN, PRISONER_ADMIN_BIN, "export", "--format", "sqlite", "-o", "out.db",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        kill(pid, signal_number);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
        auto listing = run_script(dir.path(), "", {"ls", "-A"});
        EXPECT_EQ(listing.out, "filename\n") << "signal " << signal_number;
    }
}

// ---------------------------------------------------------------------------
// Usage errors

TEST_F(Exchange, OptionsThatDoNotFitAreUsageErrors) {
    plant(awkward_register(2));
    const std::vector<std::vector<std::string>> cases = {
        {"export", "--format", "xml"},
        {"export", "--format", "sqlite"},
        {"export", "--format", "postgresql"},
        {"export", "--format", "postgresql", "--to", "host=/tmp password=secret"},
        {"export", "--format", "postgresql", "--to", "postgresql://u:secret@localhost/db"},
        {"export", "--format", "jsonl", "--spreadsheet"},
        {"export", "--to", "host=/tmp"},
        {"export", "--table", "other"},
        {"export", "--encoding", "no-such-encoding"},
        {"export", "--encoding", "latin1//TRANSLIT"},
        {"export", "--force"},
        {"import"},
        {"import", "--format", "sqlite", "x.csv"},
        {"import", "--encoding", "no-such-encoding", "x.csv"},
        {"import", "a.csv", "b.csv"},
    };
    const std::vector<std::string> bad_tables = {"x y", "1abc", "a;DROP TABLE t", "", "t\"", "sqlite_master",
                                                 std::string(57, 'a'), "caf\xc3\xa9"};
    std::vector<std::vector<std::string>> all = cases;
    for (const std::string& table : bad_tables) all.push_back({"export", "--format", "sqlite", "-o", "t.db", "--table", table});
    const std::string before = register_bytes();
    for (const auto& rest : all) {
        std::vector<std::string> argv = {PRISONER_ADMIN_BIN};
        argv.insert(argv.end(), rest.begin(), rest.end());
        auto r = run_script(dir.path(), "", argv);
        std::string shown;
        for (const auto& a : rest) shown += a + " ";
        EXPECT_EQ(exit_status(r), 2) << shown << r.err;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_NE(r.err.find("; see 'prisoner-record-admin " + rest[0] + " --help'.\n"), std::string::npos)
            << shown << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << r.err;
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << "a password is never repeated: " << r.err;
    }
    EXPECT_EQ(register_bytes(), before);
    EXPECT_FALSE(file_exists(dir.file("t.db")));
}

// ---------------------------------------------------------------------------
// Import's refusals and its options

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

TEST_F(Exchange, ImportRefusesABadFileWholeAndNamesLineAndField) {
    const std::string stored = records(3, "S");  // S0, S1, S2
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
        {"missing column", "csv", without_age + "A,N" + std::string(16, ',') + "\n", "line 1, pri_age: no column names this field"},
        {"unknown column", "csv", "pri_idx," + header.substr(7) + csv_row("A"), "line 1: column \"pri_idx\" is not a field's name"},
        {"column twice", "csv", "pri_name," + header + "N," + csv_row("A"), "line 1, pri_name: column named twice"},
        {"too few values", "csv", header + csv_row("A") + "B,N,,\n", "line 3, pri_weight: 4 values where the header has 18 columns"},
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
        {"ID stored", "csv", header + csv_row("A") + csv_row("S1"), "line 3, pri_id: the ID \"S1\" is already stored (record 2"},
        {"ID twice", "csv", header + csv_row("A") + csv_row("B") + csv_row("A"), "line 4, pri_id: the ID \"A\" is also on line 2"},
        {"row after a multi-line value", "csv", header + csv_row("A", "\"x\r\ny\"") + csv_row(""), "line 4, pri_id: the ID is empty"},
        {"unclosed quote", "csv", header + csv_row("A") + "B,\"open" + std::string(16, ',') + "\n", "line 3: a quoted value is not closed"},
        {"quote inside", "csv", header + csv_row("A", "x\"y"), "line 2: a quote inside a value that does not start with one"},
        {"after a closing quote", "csv", header + csv_row("A", "\"x\"y"), "line 2: text after a quoted value's closing quote"},
        {"empty file", "csv", "", "is empty: it has no header row"},
        {"missing key", "jsonl", jsonl_row("A") + "{\"pri_id\":\"B\"}\n", "line 2, pri_name: no key names this field"},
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
        plant(stored + "trailing");  // a trailing piece, which a refused import keeps too
        write_file(dir.file("in"), bad.text);
        auto r = admin({"import", "--format", bad.format, "in"});
        EXPECT_EQ(exit_status(r), 1) << r.err;
        EXPECT_NE(r.err.find("prisoner-record-admin: in" + std::string(bad.expected[0] == 'l' ? ", " : " ") + bad.expected),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("; nothing was imported.\n"), std::string::npos) << r.err;
        EXPECT_EQ(register_bytes(), stored + "trailing");
        EXPECT_FALSE(file_exists(dir.file(temp_file_name)));
    }
}

TEST_F(Exchange, CutAndSkipExistingAreCountedAndTheTrailingPieceGoes) {
    write_file(dir.file(records_file_name), records(2, "S") + "piece", 0640);
    // 29 bytes fit the name: the 15th two-byte character would end at byte 30.
    std::string long_name;
    for (int i = 0; i < 20; ++i) long_name += "\xc3\xa9";
    write_file(dir.file("in.csv"), "\xEF\xBB\xBF" + csv_header() + csv_row("S1") + csv_row("N1", long_name) +
                                       csv_row("N2", std::string(40, 'z')) + csv_row("S0"));
    // An ID is never cut: cut, it would be another ID.
    write_file(dir.file("long_id.csv"), csv_header() + csv_row("ABCDEFGHIJ"));
    auto long_id = admin({"import", "--cut", "long_id.csv"});
    EXPECT_EQ(exit_status(long_id), 1);
    EXPECT_NE(long_id.err.find("long_id.csv, line 2, pri_id: is 10 bytes long; the field holds at most 9.\n"),
              std::string::npos)
        << long_id.err;

    auto r = admin({"import", "--cut", "--skip-existing", "in.csv"});
    ASSERT_EQ(exit_status(r), 0) << r.err;
    EXPECT_EQ(r.err, "prisoner-record-admin: imported 2 records from in.csv; cut 2 values to fit; skipped 2 rows "
                     "whose IDs are already stored.\n");
    EXPECT_EQ(register_bytes(), records(2, "S") + stored_record({"N1", long_name.substr(0, 28), ""}) +
                                    stored_record({"N2", std::string(29, 'z'), ""}));
    struct stat st {};
    ASSERT_EQ(stat(dir.file(records_file_name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the register keeps its mode";
}

// ---------------------------------------------------------------------------
// Import beside a session, and under a kill

TEST_F(Exchange, ImportIsRefusedWhileASessionRuns) {
    auto problem = store_settings({"jail", quick_password_hash("open")}, dir.file(settings_file_name).c_str());
    ASSERT_FALSE(problem) << *problem;
    plant(records(2));
    write_file(dir.file("in.csv"), csv_header() + csv_row("NEW"));
    pty_session session(dir.path());
    session.type("jail\r");
    session.type("open\r");
    session.type("k");
    session.wait_for_input();

    auto refused = admin({"import", "in.csv"});
    EXPECT_EQ(exit_status(refused), 1);
    EXPECT_EQ(refused.err, "prisoner-record-admin: a session is using the register in this directory, and import "
                           "writes the register; try again once the session has ended.\n");
    EXPECT_EQ(register_bytes(), records(2));

    session.type("6\r");
    session.type("k");
    session.wait_exit();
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
    const std::string new_register = register_bytes();
    ASSERT_EQ(new_register.size(), old_register.size() + rows * record_size);

    std::mt19937 random(13);
    int old_seen = 0, new_seen = 0;
    for (int i = 0; i < kills; ++i) {
        plant(old_register);
        std::uniform_int_distribution<long> moment(0, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (chdir(dir.path().c_str()) != 0) _exit(127);
            int null = open("/dev/null", O_RDWR);
            dup2(null, STDERR_FILENO);
            execl(PRISONER_ADMIN_BIN, PRISONER_ADMIN_BIN, "import", "in.csv", static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        const std::string now = register_bytes();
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
    EXPECT_EQ(register_bytes(), new_register);
    EXPECT_FALSE(file_exists(dir.file(temp_file_name)));
    RecordProperty("kills_old", old_seen);
    RecordProperty("kills_new", new_seen);
}

}  // namespace
