// export: each format read back by the program that reads it (the sqlite3
// command-line program; PostgreSQL has a test of its own), text encodings,
// an existing output file, a terminal, a signal half way, and a server that
// never answers.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "admin_tool.hpp"
#include "held_process.hpp"
#include "needs.hpp"
#include "record.hpp"
#include "register_image.hpp"
#include "register_session.hpp"
#include "waiting.hpp"

namespace {

using namespace register_image;

// Adds nothing to the base fixture; it only groups the export tests under a suite name of their
// own.
class Exchange : public admin_tool_test {};

TEST_F(Exchange, JsonLinesAndDatabasesTakeUtf8OrTheNamedEncoding) {
    // cp1252: 0xE9 is e acute, 0x80 the euro sign; 0x81 is no character.
    plant(stored_record({"B7", "Ren\xe9 \x80"}) + stored_record({"B8", "ok"}));
    // With no --encoding the stored bytes must already be UTF-8. 0xE9 opens a three-byte sequence
    // there and the space after it cannot continue one, so B7 is refused. B8 is plain ASCII and
    // must not come out either, which is why stdout has to be empty.
    auto utf8 = admin({"export", "--format", "jsonl"});
    EXPECT_EQ(exit_status(utf8), 1);
    EXPECT_EQ(utf8.out, "") << "nothing is written when a field is not valid";
    EXPECT_EQ(utf8.err, "prisoner-record-admin: record 1 (ID \"B7\"): field pri_name is not valid UTF-8; "
                        "nothing was exported.\n");

    auto converted = admin({"export", "--format", "jsonl", "--encoding", "cp1252"});
    ASSERT_EQ(exit_status(converted), 0) << converted.err;
    // Position 0 means the output starts with this object, so no header or message may come before
    // it. The é becomes C3 A9 and the euro sign E2 82 AC.
    EXPECT_EQ(converted.out.find("{\"pri_id\":\"B7\",\"pri_name\":\"Ren\xc3\xa9 \xe2\x82\xac\",\"pri_age\":\"\","), 0u)
        << converted.out;
    auto csv = admin({"export", "--encoding", "cp1252"});
    ASSERT_EQ(exit_status(csv), 0) << csv.err;
    // The leading line break ties the match to the start of a row that follows another line, not
    // to text inside some field.
    EXPECT_NE(csv.out.find("\r\nB7,Ren\xc3\xa9 \xe2\x82\xac,"), std::string::npos);

    plant(stored_record({"B9", "ok", "x\x81y"}));
    auto undefined = admin({"export", "--format", "sqlite", "-o", "db", "--encoding", "cp1252"});
    EXPECT_EQ(exit_status(undefined), 1);
    EXPECT_NE(undefined.err.find("record 1 (ID \"B9\"): field pri_age is not valid cp1252"), std::string::npos)
        << undefined.err;
    // A conversion that fails on a field must not leave a database behind, not even an empty one.
    EXPECT_FALSE(file_exists(dir.file("db")));
}

// Runs the sqlite3 program on db inside dir, passing each command as an argument of its own, and
// returns what it printed line by line without the newlines. A non-zero exit is recorded with
// EXPECT, since ASSERT cannot be used in a function that returns a value; the lines are still
// returned.
std::vector<std::string> sqlite3(const std::string& db, const std::string& dir, std::initializer_list<std::string> commands) {
    std::vector<std::string> argv = {"sqlite3", "-batch", db};
    argv.insert(argv.end(), commands);
    auto r = run_script(dir, "", argv);
    EXPECT_EQ(exit_status(r), 0) << r.err;
    std::vector<std::string> lines;
    std::size_t start = 0;
    // For "a\nb\n" this finds newlines at 1 and 3, pushes "a" and "b", and stops at start 4. Text
    // after the last newline would be dropped.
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
    // Only whole records are read; a shorter tail is ignored.
    for (std::size_t at = 0; at + record_size <= bytes.size(); at += record_size) {
        rcrd r;
        std::memcpy(&r, bytes.data() + at, record_size);
        std::string row;
        for (const stored_field& f : record_fields) {
            std::string value(field_text(r, f));
            std::string quoted = "'";
            // SQL writes a quote inside a literal as two, so O'Neil becomes 'O''Neil'.
            for (char c : value) quoted += c == '\'' ? std::string("''") : std::string(1, c);
            // An empty row marks the first field. The test holds even when that field's value is
            // empty, because its two quotes are already in row by the next turn.
            row += (row.empty() ? "" : ",") + quoted + "'";
        }
        rows.push_back(row);
    }
    return rows;
}

TEST_F(Exchange, TheSqlite3ProgramReadsTheCsvAndTheDatabaseBackWhole) {
    NEEDS_INSTALLED(have_sqlite3(), "the sqlite3 program (Debian package sqlite3) is not installed");
    const std::string original = awkward_register(40);
    plant(original);
    const std::vector<std::string> expected = quoted_rows(original);

    ASSERT_EQ(exit_status(admin({"export", "-o", "all.csv"})), 0);
    // The table does not exist yet, so .import creates it and takes the column names from the
    // first CSV line. The SELECT by field name therefore checks the header as well as the values.
    auto loaded = sqlite3("csv.db", dir.path(), {".import --csv all.csv prisoners", ".mode quote",
                                                 "SELECT " + field_list() + " FROM prisoners"});
    EXPECT_EQ(loaded, expected);

    auto exported = admin({"export", "--format", "sqlite", "-o", "out.db", "--table", "Register_2"});
    ASSERT_EQ(exit_status(exported), 0) << exported.err;
    EXPECT_EQ(exported.err, "prisoner-record-admin: exported 40 records to out.db.\n");
    std::string columns = "record INTEGER PRIMARY KEY";
    for (const stored_field& f : record_fields) columns += ", " + std::string(f.name) + " TEXT NOT NULL";
    auto schema = sqlite3("out.db", dir.path(), {".schema"});
    // ASSERT, because the next checks index both lines.
    ASSERT_EQ(schema.size(), 2u);
    EXPECT_NE(schema[0].find("\"Register_2\" (" + columns + ")"), std::string::npos) << schema[0];
    EXPECT_EQ(schema[1], "CREATE INDEX \"Register_2_pri_id\" ON \"Register_2\" (pri_id);");
    // record is a primary key, so 40 distinct numbers between 1 and 40 mean the numbering has no
    // gaps.
    EXPECT_EQ(sqlite3("out.db", dir.path(), {"SELECT count(*), min(record), max(record) FROM Register_2"}),
              std::vector<std::string>{"40|1|40"});
    // Record numbers count from 1 and expected from 0, so records 1, 17 and 40 are compared with
    // entries 0, 16 and 39.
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
    // The length is passed because the 16-byte header ends in a NUL; built from the literal alone,
    // the string would stop at 15 characters.
    EXPECT_EQ(read_file(dir.file("out.db")).substr(0, 16), std::string("SQLite format 3\0", 16));

    // -A lists dot files too, so a hidden temporary file would also show up.
    auto listing = run_script(dir.path(), "", {"ls", "-A"});
    EXPECT_EQ(listing.out, "filename\nout.db\n") << "no temporary file left behind";

    const std::string before = stored();
    // --force permits replacing an output file, but never the register being exported.
    auto onto_register = admin({"export", "-o", "filename", "--force"});
    EXPECT_EQ(exit_status(onto_register), 1);
    EXPECT_EQ(onto_register.err, "prisoner-record-admin: filename is the register itself; an export goes to "
                                 "another file.\n");
    EXPECT_EQ(stored(), before);
}

TEST_F(Exchange, ATerminalGetsStoredTextShownSafely) {
    // The escape and bell would set a terminal's title, and C2 9B is the UTF-8 form of a control
    // character that can open a colour sequence. The literal is split before "31m" because a hex
    // escape would otherwise swallow the digits 3 and 1.
    plant(stored_record({"T1", "evil\x1b]0;owned\x07", "\xc2\x9b" "31m"}));
    pty_session terminal(dir.path(), admin_command({"export"}));
    ASSERT_EQ(terminal.wait_exit(), 0);
    EXPECT_NE(terminal.screen().find("T1,evil^[]0;owned^G,\\xC2\\x9B31m,"), std::string::npos) << terminal.screen();
    EXPECT_EQ(terminal.screen().find('\x1b'), std::string::npos);
}

// The signal comes the instant the export has made its file and marked it
// as its own.
TEST_F(Exchange, AnExportStoppedBySignalLeavesNoFileBehind) {
    plant(records(1'000));
    for (int signal_number : {SIGINT, SIGTERM}) {
        // The temporary file's name contains the exporting process's own pid, so the path can only
        // be worked out once that process exists.
        const pid_t pid =
            spawn_held(dir.path(), admin_command({"export", "--format", "sqlite", "-o", "out.db"}),
                       after_lock_on([&](pid_t writer) { return dir.file("out.db." + std::to_string(writer) + ".tmp"); }));
        // Stops here on failure, since waitpid with -1 would wait for any child.
        ASSERT_GT(pid, 0) << "the export never made its file";
        go_on(pid, signal_number);
        int status = 0;
        waitpid(pid, &status, 0);
        // The process has to die of the signal itself; cleaning up and then exiting with a status
        // of its own would not pass.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
        auto listing = run_script(dir.path(), "", {"ls", "-A"});
        EXPECT_EQ(listing.out, "filename\n") << "signal " << signal_number;
    }
}

// A PostgreSQL server that takes every connection and never says a word:
// a Unix socket the test holds open, in a directory of its own under /tmp
// (a socket's name has room for about 100 bytes).
class silent_server {
public:
    // Binds and listens before the thread starts, so a client may connect as soon as the
    // constructor returns.
    silent_server() {
        // A writable array, because mkdtemp replaces the X's in place.
        char name[] = "/tmp/silent-pg.XXXXXX";
        if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = name;
        // libpq takes a host that begins with a slash as a directory and looks there for a socket
        // of this name, 5432 being its default port.
        socket_path_ = dir_ + "/.s.PGSQL.5432";
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 8) != 0) {
            throw std::runtime_error("cannot listen on " + socket_path_);
        }
        taker_ = std::thread([this] {
            while (!stop_) {
                pollfd waiting{listener_, POLLIN, 0};
                // The 20 ms limit brings the loop back to look at stop_ even when nobody connects.
                if (poll(&waiting, 1, 20) <= 0) continue;
                const int taken = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (taken < 0) continue;
                std::lock_guard<std::mutex> taking(held_mutex_);
                held_.push_back(taken);
                // Counted after the descriptor is stored, so a test that sees accepted() reach 1
                // will find that connection in held_.
                ++accepted_;
            }
        });
    }
    ~silent_server() {
        // The thread uses listener_ and held_, so it is joined before either is closed. The socket
        // file goes before its directory, as rmdir needs an empty one.
        stop_ = true;
        taker_.join();
        for (int fd : held_) close(fd);
        close(listener_);
        unlink(socket_path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string& dir() const { return dir_; }
    const std::string& socket_path() const { return socket_path_; }
    int accepted() const { return accepted_; }
    // Whether no client has closed its connection yet.
    bool all_still_connected() {
        std::lock_guard<std::mutex> taking(held_mutex_);
        for (int fd : held_) {
            // What the client sent is read and dropped; its close reads as
            // the end.
            char sent[512];
            ssize_t n;
            while ((n = recv(fd, sent, sizeof sent, MSG_DONTWAIT)) > 0) continue;
            // 0 is the client's close, and EAGAIN means the connection is open with nothing to
            // read; other errors count as closed. With no connections held the answer is true, so
            // wait for accepted() first.
            if (n == 0 || errno != EAGAIN) return false;
        }
        return true;
    }
    // Closes every connection taken, as a server going away does.
    void hang_up() {
        std::lock_guard<std::mutex> taking(held_mutex_);
        for (int fd : held_) close(fd);
        // Emptied so that the destructor does not close the same descriptors again.
        held_.clear();
    }

private:
    std::string dir_, socket_path_;
    int listener_ = -1;
    std::mutex held_mutex_;
    std::vector<int> held_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread taker_;
};

// The export reaches the server before it takes the snapshot: a session
// adds a record while it waits, and it still waits once the add is done.
// (Its connect_timeout is far beyond the add; the server then hangs up.)
TEST_F(Exchange, AnExportWaitingForASilentServerKeepsNoSessionWaiting) {
    plant(records(3));
    session::set_quick_login(dir);
    silent_server server;
    // Runs in a thread of its own, as admin returns only when the export ends. The future is
    // declared after server, so on an early return it waits for the export before the server is
    // destroyed.
    auto exporting = std::async(std::launch::async, [&] {
        return admin({"export", "--format", "postgresql", "--to", "host=" + server.dir() + " dbname=x connect_timeout=600"});
    });
    ASSERT_TRUE(wait_until([&] { return server.accepted() == 1; })) << "the export never reached the server";

    std::string keys = "jail\nopen\nk1\nfirst\nA1\n";
    for (const std::string& text : session::sample_fields("Ann")) keys += text + "\n";
    write_file(dir.file("script"), keys + "nk6\nk");
    EXPECT_EQ(wait_status(spawn(dir.path(), {PRISONER_RECORD_BIN}, dir.file("script"))), 0);
    // Checked after the session has ended: a connection still open shows that the add did not have
    // to wait for the export to finish.
    EXPECT_TRUE(server.all_still_connected()) << "the add was done only once the export had given up";
    EXPECT_EQ(stored(), records(3) + session::record_bytes("A1", session::sample_fields("Ann")));

    // Ends the export at once instead of after 600 seconds; get() then waits for its result.
    server.hang_up();
    const script_result r = exporting.get();
    EXPECT_EQ(exit_status(r), 1);
    // One newline means the failure is reported in a single line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("cannot connect to the PostgreSQL server (database x on " + server.dir() + ")"),
              std::string::npos) << r.err;
}

// A server that never answers: the export ends at its connect_timeout with
// one sentence naming the database and the host.
TEST_F(Exchange, AnExportToASilentServerEndsAtItsTimeout) {
    plant(records(3));
    silent_server server;
    const script_result r =
        admin({"export", "--format", "postgresql", "--to", "host=" + server.dir() + " dbname=x connect_timeout=2"});
    EXPECT_FALSE(r.timed_out) << "the export waited on past its connect_timeout";
    EXPECT_EQ(exit_status(r), 1);
    // Compares the whole of stderr, so the libpq reason has to be joined into the one sentence
    // with nothing before or after it.
    EXPECT_EQ(r.err, "prisoner-record-admin: cannot connect to the PostgreSQL server (database x on " + server.dir() +
                         "): connection to server on socket \"" + server.socket_path() + "\" failed: timeout expired.\n");
}

}  // namespace
