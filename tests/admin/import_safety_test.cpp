// import under hostile or slow input and a full disk: memory bounded
// whatever a line holds, endless bad input ended, an input that waits
// keeping no session out, another import named as such, and every failure
// saying that nothing was imported.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "admin_tool.hpp"
#include "held_process.hpp"
#include "register_image.hpp"
#include "register_session.hpp"
#include "storage.hpp"
#include "waiting.hpp"

namespace {

using namespace register_image;

class ImportSafety : public admin_tool_test {};

std::string csv_header() { return field_list() + "\n"; }

std::string csv_rows(int count, const std::string& prefix) {
    std::string rows;
    for (int i = 0; i < count; ++i) rows += prefix + std::to_string(i) + ",Name" + std::string(16, ',') + "\n";
    return rows;
}

// Writes `head`, then `piece` over and over to about `bytes`, then `tail`,
// a megabyte at a time: the test itself never holds the whole file (a
// child started later shares the test's resident pages).
void write_long_file(const std::string& path, const std::string& head, const std::string& piece,
                     std::size_t bytes, const std::string& tail) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block;
    while (block.size() < (std::size_t{1} << 20)) block += piece;
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    for (std::size_t written = 0; written + block.size() <= bytes; written += block.size()) {
        ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    }
    ASSERT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    ::close(fd);
}

// Under the 64 MiB line cap, a line of nothing but separators once took
// 1 to 2.7 GB. A row keeps no value past the header's count, a header no
// column past the fields and a few strays, an object no key past as many:
// the input buffer, up to the cap, is what remains.
TEST_F(ImportSafety, LongLinesStayWithinThreeTimesTheLineCap) {
    constexpr std::size_t line_cap = std::size_t{64} << 20;
    constexpr std::size_t line = std::size_t{63} << 20;
    constexpr long bound_kib = 3 * (line_cap >> 10);
    struct long_case {
        const char* what;
        std::vector<std::string> options;
        std::string head, piece, tail;
    };
    const std::vector<long_case> cases = {
        {"a row of commas", {}, csv_header(), ",", "\n"},
        {"a header of commas", {}, "", ",", "\n"},
        {"an object of empty pairs", {"--format", "jsonl"}, "{", "\"a\":\"\",", "\"a\":\"\"}\n"},
    };
    for (const long_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_long_file(dir.file("long"), c.head, c.piece, line, c.tail);
        std::vector<std::string> args = {"import"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("long");
        pid_t pid = spawn(dir.path(), admin_command(args));
        ASSERT_GT(pid, 0);
        int status = 0;
        struct rusage usage {};
        ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
        EXPECT_LE(usage.ru_maxrss, bound_kib) << "peak resident size in KiB";
        RecordProperty(std::string("peak_kib_") + std::to_string(&c - cases.data()), usage.ru_maxrss);
    }
    EXPECT_FALSE(file_exists(records_file()));
}

// A line one byte over the cap: the buffer says it is full, and the
// import is refused with the cap's sentence (without that it would wait
// for more input for good; the time limit only ends such a hang).
TEST_F(ImportSafety, ALineJustOverTheCapIsRefusedWithTheCapsSentence) {
    constexpr std::size_t line_cap = std::size_t{64} << 20;
    struct {
        const char* what;
        std::vector<std::string> options;
        std::string head, says;
    } cases[] = {
        {"a CSV row", {}, csv_header(), "line 2: a row longer than 64 MiB"},
        {"a JSON line", {"--format", "jsonl"}, "", "line 1: a line longer than 64 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_long_file(dir.file("long"), c.head, "x", line_cap, "x\n");
        std::vector<std::string> args = {"import"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("long");
        auto r = run_script(dir.path(), "", admin_command(args));
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(exit_status(r), 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_FALSE(file_exists(records_file()));
}

// Input that never ends, or ends only when it has filled the disk, stops
// being read after the problems shown and a bounded number more.
TEST_F(ImportSafety, EndlessBadInputEndsWithinABoundedNumberOfLines) {
    const std::string tool = PRISONER_ADMIN_BIN;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"random bytes as JSON Lines", "exec " + tool + " import --format jsonl /dev/urandom"},
        {"empty objects", "yes '{}' | " + tool + " import --format jsonl -"},
        {"a header, then a value a line", "{ " + tool + " import --template; yes x; } | " + tool + " import -"},
    };
    const std::regex stopped("prisoner-record-admin: 1000 problems in the first ([0-9]+) lines; stopped reading; "
                             "nothing was imported\\.\n$");
    plant(records(3));
    for (const auto& [what, command] : cases) {
        SCOPED_TRACE(what);
        auto r = run_script(dir.path(), "", {"/bin/sh", "-c", command});
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(exit_status(r), 1);
        std::smatch said;
        ASSERT_TRUE(std::regex_search(r.err, said, stopped)) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
        EXPECT_LE(std::stoul(said[1]), 2000u);
        EXPECT_NE(r.err.find("prisoner-record-admin: 980 more problems not shown.\n"), std::string::npos);
        EXPECT_EQ(stored(), records(3));
        EXPECT_FALSE(file_exists(dir.file(temp_file_name)));
    }
    // Sound rows but for their text, which is not UTF-8: one sentence.
    auto r = run_script(dir.path(), "", {"/bin/sh", "-c", "{ " + tool + " import --template; yes 'A,x\351" +
                                                              std::string(16, ',') + "'; } | " + tool + " import -"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(exit_status(r), 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("and 997 more lines up to line 1001, where reading stopped)"), std::string::npos) << r.err;
    EXPECT_EQ(stored(), records(3));
}

// The session lock is taken only once the whole input is read and checked:
// a FIFO with no writer yet, then a writer that stalls, keep no session
// out.
TEST_F(ImportSafety, AnInputThatWaitsKeepsNoSessionOut) {
    session::set_quick_login(dir);
    plant(records(2));
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t pid = spawn(dir.path(), admin_command({"import", "fifo"}));
    ASSERT_GT(pid, 0);
    auto a_session_runs = [&] {
        pty_session program(dir.path());
        session::log_in(program);
        program.type("6\r");
        program.type("k");
        EXPECT_EQ(program.wait_exit(), 0);
    };
    ASSERT_TRUE(wait_until_in_call(pid, SYS_openat)) << "the import never waited in open";
    a_session_runs();

    int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string header = csv_header(), rows = csv_rows(2, "N");
    ASSERT_EQ(::write(writer, header.data(), header.size()), static_cast<ssize_t>(header.size()));
    ASSERT_TRUE(wait_until_in_call(pid, SYS_read)) << "the import never waited in read";
    a_session_runs();
    ASSERT_EQ(::write(writer, rows.data(), rows.size()), static_cast<ssize_t>(rows.size()));
    ::close(writer);

    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(stored(), records(2) + stored_record({"N0", "Name"}) + stored_record({"N1", "Name"}));
}

// The stored IDs are checked once the input is read, not when it was
// opened: an ID stored meanwhile (as by a session's add) refuses its row.
TEST_F(ImportSafety, AnIdStoredWhileTheInputWaitsRefusesItsRow) {
    plant(records(2));
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t pid = spawn(dir.path(), admin_command({"import", "fifo"}));
    ASSERT_GT(pid, 0);
    int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string header = csv_header(), rows = csv_rows(2, "N");
    ASSERT_EQ(::write(writer, header.data(), header.size()), static_cast<ssize_t>(header.size()));
    const std::string stored_meanwhile = records(2) + stored_record({"N1", "Stored meanwhile"});
    plant(stored_meanwhile);
    ASSERT_EQ(::write(writer, rows.data(), rows.size()), static_cast<ssize_t>(rows.size()));
    ::close(writer);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_EQ(stored(), stored_meanwhile);
}

// An import that finds the lock taken says by whom, also in the instant
// after the holder took it, before it has written anything: the holder
// is held there.
TEST_F(ImportSafety, ASecondImportIsToldWhichWriterHoldsTheLock) {
    write_file(dir.file("small.csv"), csv_header() + csv_rows(1, "S"));
    write_file(dir.file("first.csv"), csv_header() + csv_rows(5, "F"));
    struct writer_case {
        std::vector<std::string> first;
        std::string program, said;
    } cases[] = {
        {{"import", "first.csv"}, "prisoner-record-admin", "another import is writing the register in this directory"},
        {{"restore", "backup"}, "prisoner-record-admin", "a restore is writing the register in this directory"},
    };
    for (const writer_case& c : cases) {
        SCOPED_TRACE(c.first.front());
        plant(records(20, "OLD"));
        write_file(dir.file("backup"), records(3, "B"));
        const pid_t first = spawn_held(dir.path(), admin_command(c.first), after_session_lock(dir.path()));
        ASSERT_GT(first, 0) << "the first writer never took the session lock";
        EXPECT_FALSE(file_exists(dir.file(temp_file_name)));
        auto second = admin({"import", "small.csv"});
        EXPECT_EQ(exit_status(second), 1);
        EXPECT_EQ(second.err, "prisoner-record-admin: " + c.said + "; " + lock_held_by(first, c.program) +
                                  "; try again once it has ended.\n");
        go_on(first);
        EXPECT_EQ(wait_status(first), 0);
    }
}

// A full disk, in the first step (the rows' own file) or the second (the
// new register), leaves the register as it was, and says so.
class ImportDiskFull : public ImportSafety {
protected:
    void SetUp() override {
        if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); skipped";
        }
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) umount2(dir.path().c_str(), MNT_DETACH);
    }
    bool mounted_ = false;
};

TEST_F(ImportDiskFull, EveryFailureSaysNothingWasImported) {
    struct full_case {
        const char* what;
        int stored, rows;  // 1 MiB holds 2,716 records
        std::string said;
    };
    const std::vector<full_case> cases = {
        {"the rows' own file", 0, 3'000,
         "cannot write a temporary file beside filename: No space left on device; nothing was imported.\n"},
        {"the new register", 1'000, 700, "cannot write temp: No space left on device; nothing was imported.\n"},
    };
    scratch_dir inputs;
    for (const full_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = records(c.stored, "OLD");
        if (c.stored > 0) plant(before);
        write_file(inputs.file("in.csv"), csv_header() + csv_rows(c.rows, "N"));
        auto r = admin({"import", inputs.file("in.csv")});
        EXPECT_EQ(exit_status(r), 1);
        EXPECT_EQ(r.err, "prisoner-record-admin: " + c.said);
        EXPECT_EQ(stored(), before);
        EXPECT_FALSE(file_exists(dir.file(temp_file_name)));
    }
}

}  // namespace
