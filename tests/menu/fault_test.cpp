// The register stays whole when the disk fails.
//
// Each case runs one operation (add, edit, delete, search or list) in a
// forked child, in a register directory of its own, with its keys scripted on standard input
// and its screen captured from standard output. A fault wrapper in the file
// calls makes call N fail, for N = 1, 2, 3, ... until the operation gets
// through without reaching call N; once with only call N failing (the fault
// passes) and once with call N and every later one failing (it stays).
// After every run:
//   - the operation came back to its caller (the menu would show next);
//   - `filename` holds exactly the records it held before, or exactly those
//     and the change;
//   - the success message is shown only when the change is really there,
//     and a failure is always reported (a failed read of a search or the
//     list too), followed by the operation's usual closing question;
//   - no `temp` is left behind;
// and the records lost are counted.
//
// The same harness runs each durable write with its fsync failing and, in
// a clean run, checks the order of its file calls; a real disk-full case
// on a small tmpfs; and the operations on damaged registers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "console.hpp"
#include "login.hpp"
#include "operations.hpp"
#include "record.hpp"
#include "screens.hpp"
#include "file_call_log.hpp"
#include "storage.hpp"
#include "register_image.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Records and registers

using namespace register_image;

// ---------------------------------------------------------------------------
// Faults
//
// The kinds of call the wrapper tells apart; a fault targets some of them.
// A write that makes the file longer needs new space; an overwrite of bytes
// the file already holds (the edit's) does not.
enum class call { open, read, write, overwrite, sync, truncate, rename, unlink, close };

enum class fault_kind { no_space, io_error, short_write };
enum class persistence { passing, staying };

const char* name_of(fault_kind k) {
    switch (k) {
        case fault_kind::no_space: return "ENOSPC";
        case fault_kind::io_error: return "EIO";
        case fault_kind::short_write: return "short write";
    }
    return "?";
}

struct fault_plan {
    fault_kind kind = fault_kind::io_error;
    persistence mode = persistence::passing;
    int fail_at = 0;  // 0: nothing fails
    // When set, every fsync of this file fails with EIO, and nothing else.
    const char* sync_of = nullptr;
    // When set, a link to "victim" takes temp's place right after the
    // deletion's removal of a stale temp.
    bool plant_link_at_temp = false;
};

// What the child did, in memory shared with the parent.
struct fault_report {
    int calls;     // targeted calls made
    int failures;  // of them failed
    bool unlink_failed;
    bool read_failed;
};

fault_plan plan;
fault_report* report = nullptr;

// A full disk shows in the calls that may need space; a failing disk in
// any call, each failing as a whole. A short write stores the first half of
// what was asked, and the write of the rest fails: the disk filled up in
// the middle of a write that needed new space, or (passing) a write in
// place broke off once.
//
// Not tried: a write in place broken off with every later write refused.
// That would leave the edited record torn; the edit rewrites the record in
// place, and only a copy of the whole register (as the deletion makes)
// would guard against it.
bool targets(call c) {
    switch (plan.kind) {
        case fault_kind::no_space:
            return c == call::open || c == call::write || c == call::sync || c == call::rename ||
                   c == call::close;
        case fault_kind::io_error: return true;
        case fault_kind::short_write:
            return c == call::write || (c == call::overwrite && plan.mode == persistence::passing);
    }
    return false;
}

// Counts a targeted call and says whether it fails. A passing fault fails
// call N only; a passing short write, call N and the write of the rest.
bool fails(call c) {
    if (plan.fail_at == 0 || !targets(c)) return false;
    int n = ++report->calls;
    int last = plan.kind == fault_kind::short_write ? plan.fail_at + 1 : plan.fail_at;
    bool fail = n >= plan.fail_at && (plan.mode == persistence::staying || n <= last);
    if (fail) {
        ++report->failures;
        if (c == call::unlink) report->unlink_failed = true;
        if (c == call::read) report->read_failed = true;
    }
    return fail;
}

int fault_errno() { return plan.kind == fault_kind::io_error ? EIO : ENOSPC; }

// A failed write. A short write stores the first half and returns its
// length; the failures after it store nothing.
template <typename Write>
ssize_t failed_write(std::size_t count, Write write_prefix) {
    if (plan.kind == fault_kind::short_write && report->failures == 1 && count > 1) {
        return write_prefix(count / 2);
    }
    errno = fault_errno();
    return -1;
}

void install_faults() {
    sys.open = [](const char* path, int flags, mode_t mode) {
        if (fails(call::open)) {
            errno = fault_errno();
            return -1;
        }
        return real_file_calls.open(path, flags, mode);
    };
    sys.read = [](int fd, void* buf, std::size_t count) -> ssize_t {
        if (fails(call::read)) {
            errno = fault_errno();
            return -1;
        }
        return real_file_calls.read(fd, buf, count);
    };
    sys.pread = [](int fd, void* buf, std::size_t count, off_t offset) -> ssize_t {
        if (fails(call::read)) {
            errno = fault_errno();
            return -1;
        }
        return real_file_calls.pread(fd, buf, count, offset);
    };
    sys.write = [](int fd, const void* buf, std::size_t count) -> ssize_t {
        if (fails(call::write)) {
            return failed_write(count,
                                [&](std::size_t n) { return real_file_calls.write(fd, buf, n); });
        }
        return real_file_calls.write(fd, buf, count);
    };
    sys.pwrite = [](int fd, const void* buf, std::size_t count, off_t offset) -> ssize_t {
        struct stat st {};
        fstat(fd, &st);
        bool grows = offset + static_cast<off_t>(count) > st.st_size;
        if (fails(grows ? call::write : call::overwrite)) {
            return failed_write(
                count, [&](std::size_t n) { return real_file_calls.pwrite(fd, buf, n, offset); });
        }
        return real_file_calls.pwrite(fd, buf, count, offset);
    };
    // The deletion's copy from the old register into temp: a write that
    // needs new space, which may also be cut short.
    sys.copy_range = [](int from, off_t* from_offset, int to, off_t* to_offset, std::size_t count,
                        unsigned flags) -> ssize_t {
        if (fails(call::write)) {
            return failed_write(count, [&](std::size_t n) {
                return real_file_calls.copy_range(from, from_offset, to, to_offset, n, flags);
            });
        }
        return real_file_calls.copy_range(from, from_offset, to, to_offset, count, flags);
    };
    sys.fsync = [](int fd) {
        if (plan.sync_of) {
            if (std::strcmp(file_call_log::name_of(fd), plan.sync_of) != 0) {
                return real_file_calls.fsync(fd);
            }
            ++report->calls;
            ++report->failures;
            errno = EIO;
            return -1;
        }
        if (fails(call::sync)) {
            errno = fault_errno();
            return -1;
        }
        return real_file_calls.fsync(fd);
    };
    sys.ftruncate = [](int fd, off_t length) {
        if (fails(call::truncate)) {
            errno = fault_errno();
            return -1;
        }
        return real_file_calls.ftruncate(fd, length);
    };
    sys.rename = [](const char* from, const char* to) {
        if (fails(call::rename)) {
            errno = fault_errno();
            return -1;
        }
        return real_file_calls.rename(from, to);
    };
    sys.unlink = [](const char* path) {
        if (fails(call::unlink)) {
            errno = fault_errno();
            return -1;
        }
        int result = real_file_calls.unlink(path);
        if (plan.plant_link_at_temp && std::strcmp(path, temp_file_name) == 0) {
            plan.plant_link_at_temp = false;
            if (symlink("victim", temp_file_name) != 0) _exit(121);
        }
        return result;
    };
    // A failed close still releases the descriptor, as on Linux.
    sys.close = [](int fd) {
        bool fail = fails(call::close);
        int result = real_file_calls.close(fd);
        if (!fail) return result;
        errno = fault_errno();
        return -1;
    };
}

// ---------------------------------------------------------------------------
// One scripted run of an operation in a child process

constexpr std::string_view returned_mark = "\n[operation returned]\n";

// What the child leaves for the parent.
struct child_report {
    fault_report faults;
    file_call_log::log calls;
};

struct run_result {
    std::string screen;
    int status = 0;
    fault_report faults{};
    std::unique_ptr<file_call_log::log> calls = std::make_unique<file_call_log::log>();
    bool returned() const { return screen.find(returned_mark) != std::string::npos; }
};

// Runs `operation` in `dir` with `keys` on standard input. Faults follow
// `faults` (fail_at 0: none).
run_result run_operation(const fs::path& dir, void (*operation)(), const std::string& keys,
                         const fault_plan& faults = {}) {
    run_result result;
    const fs::path input = dir / ".." / (dir.filename().string() + ".keys");
    const fs::path output = dir / ".." / (dir.filename().string() + ".screen");
    write_file(input, keys);
    auto* shared = static_cast<child_report*>(mmap(
        nullptr, sizeof(child_report), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) {
        ADD_FAILURE() << "mmap: " << std::strerror(errno);
        return result;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(30);  // a hang ends the child, and the test reports it
        int in = ::open(input.c_str(), O_RDONLY);
        int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || chdir(dir.c_str()) != 0) _exit(120);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        ::close(in);
        ::close(out);
        console_start();
        at_program_end(remove_unfinished_files);  // as the program's main does
        plan = faults;
        report = &shared->faults;
        install_faults();
        file_call_log::record_into(&shared->calls);
        operation();
        print(returned_mark);
        end_program(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = status;
    result.faults = shared->faults;
    *result.calls = shared->calls;
    munmap(shared, sizeof(child_report));
    result.screen = read_file(output);
    fs::remove(input);
    fs::remove(output);
    return result;
}

std::string describe(const run_result& r) {
    std::string text = "status " + std::to_string(r.status) + ", screen ends:\n";
    std::size_t from = r.screen.size() > 600 ? r.screen.size() - 600 : 0;
    return text + r.screen.substr(from);
}

// Every test runs in a register directory of its own, with the login set
// (the deletion gate checks its four keys against the password).
class RegisterTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        use_settings({"jail", quick_password_hash("open")});
        admit_password("open");  // as the login does
    }
    void SetUp() override { fs::create_directory(dir_); }

public:
    const fs::path& dir() const { return dir_; }
    fs::path file(const char* name) const { return dir_ / name; }
    std::string register_bytes() const { return read_file(file(records_file_name)); }
    void set_register(const std::optional<std::string>& bytes) const {
        fs::remove(file(records_file_name));
        fs::remove(file(temp_file_name));
        if (bytes) write_file(file(records_file_name), *bytes);
    }

protected:
    // The register lies in a scratch directory of its own, which also holds
    // each run's keys and screen, beside the register.
    scratch_dir scratch_;
    fs::path dir_ = scratch_.file("register");
};

// ---------------------------------------------------------------------------
// Injected faults

// One operation with its script: the register before, the register after
// the change, and what the screen says when it is done.
struct operation_case {
    const char* name;
    void (*operation)();
    std::optional<std::string> before;  // nothing: no records file yet
    std::string after;
    std::string keys;
    std::string success;
    // What follows a failure screen, when the operation goes on after it.
    std::string_view closing = {};
    // A search or the list: every failed read must be reported.
    bool read_only = false;
};

std::string add_keys(const std::string& id) {
    std::string keys = "first\n" + id + "\n";
    for (const auto& text : added_fields(id)) keys += text + "\n";
    return keys + "n" + "x";  // no other record; the closing key
}

// Choice 18, the whole record: every byte of the record may change, so a
// record half new and half old shows.
std::string edit_keys(const std::string& id) {
    std::string keys = "name\n" + id + "\n18\n";
    for (const auto& text : added_fields(id)) keys += text + "\n";
    return keys + "n\nx";
}

std::string delete_keys(const std::string& id) { return "openname\n" + id + "\nxn\nx"; }

constexpr std::string_view view_keys = "xxxxxxxxxx";
std::string search_keys(const std::string& id) { return "name\n" + id + "\nn\nx"; }

// The start of a record's listing: shown only once its whole run is read.
std::string listed(int index) {
    return std::string(listing_labels[0]) + "Name " + std::to_string(index) +
           std::string(listing_labels[1]);
}

std::vector<operation_case> make_operation_cases() {
    std::vector<operation_case> cases;
    const std::string three = records(3);
    cases.push_back({"add to three records", add, three, three + added_record("A1"),
                     add_keys("A1"), "YOUR RECORD IS ADDED..."});
    cases.push_back({"add the first record", add, std::nullopt, added_record("A1"),
                     add_keys("A1"), "YOUR RECORD IS ADDED..."});
    std::string edited = three;
    edited.replace(record_size, record_size, added_record("P1"));
    cases.push_back(
        {"edit the middle record", edit, three, edited, edit_keys("P1"), "EDITING COMPLETED..."});
    const std::string five = records(5);
    cases.push_back({"delete the middle record", delete_func, five, without(five, "P2"),
                     delete_keys("P2"), "DELETED SUCCESFULLY..."});
    cases.push_back({"delete the only record", delete_func, records(1), "", delete_keys("P0"),
                     "DELETED SUCCESFULLY..."});
    // More than two reads' worth, so faults land between runs of records.
    const std::string many = records(9000);
    cases.push_back({"delete from 9000 records", delete_func, many, without(many, "P8999"),
                     delete_keys("P8999"), "DELETED SUCCESFULLY..."});
    cases.push_back({"delete an ID no record has", delete_func, many, many, delete_keys("p8999"),
                     "NO RECORD HAS THIS ID: NOTHING WAS DELETED..."});
    const std::string_view continue_question = "\n\nWOULD YOU LIKE TO CONTINUE VIEWING...(Y/N):";
    cases.push_back({"search three records", search, three, three, search_keys("p1"), listed(1),
                     continue_question, true});
    cases.push_back({"search 9000 records", search, many, many, search_keys("P8999"),
                     listed(8999), continue_question, true});
    cases.push_back({"list three records", view, three, three, std::string(view_keys), listed(2),
                     {}, true});
    return cases;
}

const std::vector<operation_case>& operation_cases() {
    static const std::vector<operation_case> cases = make_operation_cases();
    return cases;
}

struct fault_totals {
    int runs = 0;
    int faults = 0;
    int runs_by_kind[3] = {};
    int faults_by_kind[3] = {};
    int temps_left_by_failed_unlink = 0;
    int records_lost = 0;
};

// Checks one faulted run against the promises.
void check_run(const operation_case& c, const run_result& r, const std::string& now, bool temp_left,
               fault_totals& totals) {
    const std::string before = c.before.value_or("");
    const bool changed = now == c.after;
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << describe(r);
    EXPECT_TRUE(r.returned()) << "the operation did not come back; " << describe(r);
    EXPECT_TRUE(changed || now == before)
        << "register neither as before nor as after (" << now.size() << " bytes); " << describe(r);
    totals.records_lost += records_lost(before, c.after, now);
    const bool success = r.screen.find(c.success) != std::string::npos;
    std::size_t failure = r.screen.find("SYSTEM ERROR");
    if (failure == std::string::npos) failure = r.screen.find("THE FILE DOES NOT EXIST");
    if (success) {
        EXPECT_TRUE(changed) << "success shown, change not made; " << describe(r);
    } else {
        EXPECT_NE(failure, std::string::npos) << "neither success nor failure shown; " << describe(r);
    }
    if (c.read_only && r.faults.read_failed) {
        EXPECT_NE(r.screen.find("SYSTEM ERROR"), std::string::npos)
            << "a failed read not reported; " << describe(r);
    }
    if (failure != std::string::npos && !c.closing.empty()) {
        EXPECT_NE(r.screen.find(c.closing, failure), std::string::npos)
            << "no closing question after the failure; " << describe(r);
    }
    // temp can stay only when its removal itself was made to fail; the next
    // start removes it then.
    if (temp_left) {
        EXPECT_TRUE(r.faults.unlink_failed) << "temp left behind; " << describe(r);
        ++totals.temps_left_by_failed_unlink;
    }
}

// Fails call N = 1, 2, 3, ... of one fault kind until the operation gets
// through without reaching call N, checking every run.
void fail_each_call_in_turn(const RegisterTest& test, const operation_case& c, fault_kind kind,
                            persistence mode, fault_totals& totals) {
    for (int n = 1; n < 500; ++n) {
        SCOPED_TRACE(std::string(name_of(kind)) +
                     (mode == persistence::passing ? " passing" : " staying") + " at call " +
                     std::to_string(n));
        test.set_register(c.before);
        run_result r = run_operation(test.dir(), c.operation, c.keys, {kind, mode, n});
        const std::string now = test.register_bytes();
        const bool temp_left = fs::exists(test.file(temp_file_name));
        if (r.faults.failures == 0) {
            // Call N was never reached: the operation ran clean.
            EXPECT_EQ(register_difference(now, c.after), "") << describe(r);
            EXPECT_NE(r.screen.find(c.success), std::string::npos) << describe(r);
            EXPECT_FALSE(temp_left);
            // Every operation opens the register at least.
            if (kind == fault_kind::io_error) {
                EXPECT_GT(n, 1) << "no file call was made";
            }
            return;
        }
        ++totals.runs;
        ++totals.runs_by_kind[static_cast<int>(kind)];
        totals.faults += r.faults.failures;
        totals.faults_by_kind[static_cast<int>(kind)] += r.faults.failures;
        check_run(c, r, now, temp_left, totals);
        if (testing::Test::HasFailure()) return;
    }
    ADD_FAILURE() << "the operation never got past the fault";
}

// One test per operation case, so that they run side by side.
class FaultInjection : public RegisterTest, public testing::WithParamInterface<std::size_t> {};

TEST_P(FaultInjection, EveryFileCallFailsInTurn) {
    const operation_case& c = operation_cases()[GetParam()];
    fault_totals totals;
    for (fault_kind kind : {fault_kind::no_space, fault_kind::io_error, fault_kind::short_write}) {
        for (persistence mode : {persistence::passing, persistence::staying}) {
            if (!HasFailure()) fail_each_call_in_turn(*this, c, kind, mode, totals);
        }
    }
    std::printf(
        "%s: fault runs %d (ENOSPC %d, EIO %d, short write %d); faults injected %d "
        "(ENOSPC %d, EIO %d, short write %d); temp left by a failed removal %d; "
        "records lost %d\n",
        c.name, totals.runs, totals.runs_by_kind[0], totals.runs_by_kind[1], totals.runs_by_kind[2],
        totals.faults, totals.faults_by_kind[0], totals.faults_by_kind[1], totals.faults_by_kind[2],
        totals.temps_left_by_failed_unlink, totals.records_lost);
    EXPECT_EQ(totals.records_lost, 0);
}

std::string case_name(const testing::TestParamInfo<std::size_t>& info) {
    std::string name = operation_cases()[info.param].name;
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultInjection,
                         testing::Range(std::size_t{0}, operation_cases().size()), case_name);

// ---------------------------------------------------------------------------
// Durable writes
//
// A missing fsync changes nothing a fault or a crash test can see: the
// data still reaches the page cache. So every durable write is held two
// ways: its fsync made to fail must give the failure screen with the file
// as it was (the fsync must be made for that), and the order of the file
// calls in a clean run must make the data durable before the change counts.

using file_call_log::op;

const operation_case& operation_named(std::string_view name) {
    for (const auto& c : operation_cases()) {
        if (c.name == name) return c;
    }
    throw std::invalid_argument("no operation case " + std::string(name));
}

class DurableWrites : public RegisterTest {};

TEST_F(DurableWrites, FailedSyncOfEachWriteShowsTheFailureAndKeepsTheFile) {
    struct {
        const char* operation;
        const char* file;  // whose every fsync fails
    } cases[] = {
        {"add to three records", records_file_name},
        {"add the first record", records_file_name},
        {"add the first record", "."},  // the directory entry of the new file
        {"edit the middle record", records_file_name},
        {"delete the middle record", temp_file_name},
    };
    for (const auto& s : cases) {
        SCOPED_TRACE(std::string(s.operation) + ", every fsync of " + s.file + " failing");
        const operation_case& c = operation_named(s.operation);
        set_register(c.before);
        fault_plan faults;
        faults.sync_of = s.file;
        run_result r = run_operation(dir(), c.operation, c.keys, faults);
        EXPECT_GT(r.faults.failures, 0) << "no fsync of " << s.file << " was made";
        EXPECT_TRUE(r.returned()) << describe(r);
        EXPECT_NE(r.screen.find("SYSTEM ERROR"), std::string::npos) << describe(r);
        EXPECT_EQ(r.screen.find(c.success), std::string::npos) << describe(r);
        EXPECT_EQ(register_difference(register_bytes(), c.before.value_or("")), "");
        EXPECT_FALSE(fs::exists(file(temp_file_name)));
    }
}

// The order a clean run's file calls must keep, for each durable write.
void expect_append_made_durable(const file_call_log::log& l, off_t whole_length) {
    const int write = find(l, op::write, records_file_name);
    ASSERT_GE(write, 0) << "no record was written";
    // A trailing piece is cut before the record's write starts, so that a
    // write cut short never leaves the piece and half a record behind it.
    EXPECT_EQ(l.entries[write].size, whole_length) << "the file held more than its whole records";
    EXPECT_EQ(l.entries[write].position, whole_length);
    const int last_write = find_last(l, op::write, records_file_name);
    EXPECT_GT(find(l, op::sync, records_file_name, last_write + 1), last_write)
        << "the record was not made durable after its write";
}

void expect_first_add_made_durable(const file_call_log::log& l) {
    expect_append_made_durable(l, 0);
    const int created = find(l, op::open, records_file_name);
    ASSERT_GE(created, 0);
    EXPECT_GT(find(l, op::sync, ".", created + 1), created)
        << "the directory was not synced after the records file was created";
}

void expect_edit_made_durable(const file_call_log::log& l) {
    const int last_write = find_last(l, op::write, records_file_name);
    ASSERT_GE(last_write, 0) << "no record was written";
    EXPECT_GT(find(l, op::sync, records_file_name, last_write + 1), last_write)
        << "the record was not made durable after its write";
}

void expect_deletion_made_durable(const file_call_log::log& l) {
    const int last_write = find_last(l, op::write, temp_file_name);
    ASSERT_GE(last_write, 0) << "nothing was written to temp";
    const int synced = find(l, op::sync, temp_file_name, last_write + 1);
    EXPECT_GT(synced, last_write) << "temp was not made durable after its last write";
    const int renamed = find(l, op::rename, records_file_name);
    ASSERT_GE(renamed, 0) << "temp never took the records file's place";
    EXPECT_STREQ(l.entries[renamed].from, temp_file_name);
    EXPECT_GT(renamed, synced) << "temp renamed before it was durable";
    EXPECT_GT(find(l, op::sync, ".", renamed + 1), renamed)
        << "the directory was not synced after the rename";
}

// Nothing to delete: not a byte copied, the register never replaced.
void expect_register_left_alone(const file_call_log::log& l) {
    EXPECT_LT(find(l, op::write, temp_file_name), 0) << "records were copied to temp";
    EXPECT_LT(find(l, op::rename, records_file_name), 0) << "the register was replaced";
}

TEST_F(DurableWrites, CleanRunsMakeEachWriteDurableBeforeItCounts) {
    const std::string three = records(3);
    struct {
        const char* operation;
        std::optional<std::string> before;  // the case's own when not set
        void (*check)(const file_call_log::log&);
    } cases[] = {
        {"add to three records", std::nullopt,
         [](const file_call_log::log& l) { expect_append_made_durable(l, 3 * image_size); }},
        {"add to three records", three + "piece",
         [](const file_call_log::log& l) { expect_append_made_durable(l, 3 * image_size); }},
        {"add the first record", std::nullopt, expect_first_add_made_durable},
        {"edit the middle record", std::nullopt, expect_edit_made_durable},
        {"delete the middle record", std::nullopt, expect_deletion_made_durable},
        {"delete from 9000 records", std::nullopt, expect_deletion_made_durable},
        {"delete an ID no record has", std::nullopt, expect_register_left_alone},
    };
    for (const auto& s : cases) {
        const operation_case& c = operation_named(s.operation);
        SCOPED_TRACE(std::string(s.operation) + (s.before ? " after a trailing piece" : ""));
        set_register(s.before ? s.before : c.before);
        run_result r = run_operation(dir(), c.operation, c.keys);
        ASSERT_NE(r.screen.find(c.success), std::string::npos) << describe(r);
        ASSERT_FALSE(r.calls->full);
        s.check(*r.calls);
        if (HasFailure()) {
            ADD_FAILURE() << "file calls:\n" << file_call_log::describe(*r.calls);
            return;
        }
    }
}

// A link planted at temp after the deletion has removed a stale one, just
// before temp is created again: the new temp is never made through it.
TEST_F(DurableWrites, LinkPlantedAtTempWhileTheDeletionStartsIsNeverFollowed) {
    const operation_case& c = operation_named("delete the middle record");
    set_register(c.before);
    write_file(file(temp_file_name), "a stale temp");
    write_file(file("victim"), "keep me");
    fault_plan faults;
    faults.plant_link_at_temp = true;
    run_result r = run_operation(dir(), c.operation, c.keys, faults);
    ASSERT_TRUE(fs::is_symlink(file(temp_file_name))) << "the link was never planted";
    EXPECT_TRUE(r.returned()) << describe(r);
    EXPECT_NE(r.screen.find("\nSYSTEM ERROR\nPRESS ANY KEY TO GO BACK"), std::string::npos)
        << describe(r);
    EXPECT_EQ(read_file(file("victim")), "keep me");
    EXPECT_EQ(register_difference(register_bytes(), *c.before), "");
}

// ---------------------------------------------------------------------------
// A real full disk: the register on a small tmpfs with no page left free

class DiskFull : public RegisterTest {
protected:
    void SetUp() override {
        RegisterTest::SetUp();
        if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                         << "); the real disk-full case is skipped";
        }
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
        RegisterTest::TearDown();
    }

    // Takes every page still free.
    void fill_the_disk() const {
        int fd = ::open(file("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) continue;
        ASSERT_EQ(errno, ENOSPC);
        ::close(fd);
    }

    bool mounted_ = false;
};

TEST_F(DiskFull, AddAndDeleteFailCleanlyAndEditStillWorks) {
    // 2048 records end exactly on a page boundary, so a new record needs a
    // new page; the deletion's temp needs as many pages as the register.
    const std::string full = records(2048);
    set_register(full);
    fill_the_disk();

    run_result added = run_operation(dir_, add, add_keys("A1"));
    EXPECT_TRUE(added.returned()) << describe(added);
    EXPECT_NE(added.screen.find("SYSTEM ERROR..."), std::string::npos) << describe(added);
    EXPECT_EQ(added.screen.find("YOUR RECORD IS ADDED..."), std::string::npos);
    EXPECT_EQ(register_bytes(), full);

    run_result deleted = run_operation(dir_, delete_func, delete_keys("P7"));
    EXPECT_TRUE(deleted.returned()) << describe(deleted);
    EXPECT_NE(deleted.screen.find("SYSTEM ERROR"), std::string::npos) << describe(deleted);
    EXPECT_EQ(deleted.screen.find("DELETED SUCCESFULLY..."), std::string::npos);
    EXPECT_EQ(register_bytes(), full);
    EXPECT_FALSE(fs::exists(file(temp_file_name)));

    // Rewriting a record in place needs no new space.
    run_result edited = run_operation(dir_, edit, edit_keys("P1"));
    EXPECT_NE(edited.screen.find("EDITING COMPLETED..."), std::string::npos) << describe(edited);
    std::string changed = full;
    changed.replace(record_size, record_size, added_record("P1"));
    EXPECT_EQ(register_bytes(), changed);

    // With space again, the same add goes through.
    fs::remove(file("filler"));
    run_result again = run_operation(dir_, add, add_keys("A1"));
    EXPECT_NE(again.screen.find("YOUR RECORD IS ADDED..."), std::string::npos) << describe(again);
    EXPECT_EQ(register_bytes(), changed + added_record("A1"));
}

// ---------------------------------------------------------------------------
// Damaged registers

class DamagedRegister : public RegisterTest {
protected:
    int shown_records(const run_result& r) const {
        int count = 0;
        for (std::size_t at = r.screen.find("\nPRISONER'S NAME IS: "); at != std::string::npos;
             at = r.screen.find("\nPRISONER'S NAME IS: ", at + 1)) {
            ++count;
        }
        return count;
    }
};

std::string edit_phone_keys(const std::string& id, const std::string& phone) {
    return "name\n" + id + "\n17\n" + phone + "\nn\nx";
}

// Something other than a regular file where the records file belongs: every
// operation refuses it, and nothing behind it changes.
TEST_F(DamagedRegister, DirectoryOrLinkInPlaceOfTheRecordsFileIsRefused) {
    struct {
        const char* name;
        void (*operation)();
        std::string keys;
        std::string_view answer;
    } operations[] = {
        {"view", view, std::string(view_keys), "THE FILE DOES NOT EXIST"},
        {"search", search, search_keys("P0"), "THE FILE DOES NOT EXIST"},
        {"add", add, add_keys("A1"), "SYSTEM ERROR..."},
        {"edit", edit, edit_phone_keys("P0", "999"), "THE FILE DOES NOT EXIST"},
        {"delete", delete_func, delete_keys("P0"), "THE FILE DOES NOT EXIST"},
    };
    const std::string kept = records(2);
    enum class in_place { directory, link, dangling_link };
    for (in_place what : {in_place::directory, in_place::link, in_place::dangling_link}) {
        for (const auto& op : operations) {
            SCOPED_TRACE(std::string(op.name) + " on a " +
                         (what == in_place::directory ? "directory"
                          : what == in_place::link    ? "link"
                                                      : "dangling link"));
            const fs::path records_path = file(records_file_name);
            const fs::path target = dir_ / "elsewhere";
            fs::remove_all(records_path);
            fs::remove_all(target);
            if (what == in_place::directory) {
                fs::create_directory(records_path);
                write_file(records_path / "inside", kept);
            } else {
                if (what == in_place::link) write_file(target, kept);
                fs::create_symlink("elsewhere", records_path);
            }

            run_result r = run_operation(dir_, op.operation, op.keys);
            EXPECT_TRUE(r.returned()) << describe(r);
            EXPECT_NE(r.screen.find(op.answer), std::string::npos) << describe(r);
            EXPECT_FALSE(fs::exists(file(temp_file_name)));
            if (what == in_place::directory) {
                EXPECT_TRUE(fs::is_directory(records_path));
                EXPECT_EQ(read_file(records_path / "inside"), kept);
            } else {
                ASSERT_TRUE(fs::is_symlink(records_path));
                EXPECT_EQ(fs::read_symlink(records_path), "elsewhere");
                if (what == in_place::link) {
                    EXPECT_EQ(read_file(target), kept);
                } else {
                    EXPECT_FALSE(fs::exists(target)) << "created through the link";
                }
            }
        }
    }
}

// Every read failing after the open: the search and the list say so where
// their records would be, then ask or wait as usual, rather than look like
// an unknown ID or an empty register.
TEST_F(DamagedRegister, ReadErrorIsReportedWhereTheRecordsWouldBe) {
    set_register(records(3));
    const fault_plan every_read_fails{fault_kind::io_error, persistence::staying, 2};
    run_result found = run_operation(dir_, search, search_keys("P1"), every_read_fails);
    EXPECT_TRUE(found.faults.read_failed);
    EXPECT_TRUE(found.screen.ends_with("\nTHE WHOLE RECORD IS:\nSYSTEM ERROR"
                                       "\n\nWOULD YOU LIKE TO CONTINUE VIEWING...(Y/N):" +
                                       std::string(returned_mark)))
        << describe(found);
    run_result listed = run_operation(dir_, view, std::string(view_keys), every_read_fails);
    EXPECT_TRUE(listed.faults.read_failed);
    EXPECT_TRUE(listed.screen.ends_with("* LIST OF PRISONERS *\n\t\t***************************\n\n"
                                        "\nSYSTEM ERROR" +
                                        std::string(returned_mark)))
        << describe(listed);
    EXPECT_EQ(register_bytes(), records(3));
}

TEST_F(DamagedRegister, FieldsWithoutNulShowWithinTheirWidthAndStayAsTheyWere) {
    // Every shown field filled to its last byte with one letter of its own.
    std::string damaged = blank_image("DAMAGED");
    std::string listing;
    for (std::size_t i = 0; i < field_at.size(); ++i) {
        const std::string filled(field_at[i].second, static_cast<char>('a' + i));
        damaged.replace(field_at[i].first, filled.size(), filled);
        listing += std::string(listing_labels[i]) + filled;
    }
    const std::string before = records(1) + damaged + records(1, "Q");
    set_register(before);

    run_result shown = run_operation(dir_, view, std::string(view_keys));
    EXPECT_NE(shown.screen.find(listing + "\n"), std::string::npos) << describe(shown);
    EXPECT_EQ(register_bytes(), before);

    run_result found = run_operation(dir_, search, search_keys("damaged"));
    EXPECT_NE(found.screen.find(listing + "\n"), std::string::npos) << describe(found);

    // Changing one field leaves the others byte for byte as they were.
    run_result edited = run_operation(dir_, edit, edit_phone_keys("DAMAGED", "0113"));
    EXPECT_NE(edited.screen.find("EDITING COMPLETED..."), std::string::npos) << describe(edited);
    std::string changed = damaged;
    set_text(changed, phone_field, "0113");
    std::string after = records(1) + changed + records(1, "Q");
    EXPECT_EQ(register_bytes(), after);

    run_result deleted = run_operation(dir_, delete_func, delete_keys("Q0"));
    EXPECT_NE(deleted.screen.find("DELETED SUCCESFULLY..."), std::string::npos)
        << describe(deleted);
    EXPECT_EQ(register_bytes(), records(1) + changed);
}

TEST_F(DamagedRegister, ShortTrailingPieceIsNoRecordAndTheRecordsStay) {
    const std::string whole = records(3);
    const std::string before = whole + "piece";

    set_register(before);
    run_result shown = run_operation(dir_, view, std::string(view_keys));
    EXPECT_EQ(shown_records(shown), 3) << describe(shown);
    EXPECT_EQ(register_bytes(), before);

    run_result edited = run_operation(dir_, edit, edit_phone_keys("P2", "0113"));
    EXPECT_NE(edited.screen.find("EDITING COMPLETED..."), std::string::npos) << describe(edited);
    std::string changed = record_image("P2", "Name 2");
    set_text(changed, phone_field, "0113");
    EXPECT_EQ(register_bytes(), records(2) + changed + "piece");

    // The deletion keeps the whole records; the piece is not one.
    set_register(before);
    run_result deleted = run_operation(dir_, delete_func, delete_keys("P1"));
    EXPECT_NE(deleted.screen.find("DELETED SUCCESFULLY..."), std::string::npos)
        << describe(deleted);
    EXPECT_EQ(register_bytes(), without(whole, "P1"));

    // An add cuts the piece, so the new record starts on a record boundary.
    set_register(before);
    run_result added = run_operation(dir_, add, add_keys("A1"));
    EXPECT_NE(added.screen.find("YOUR RECORD IS ADDED..."), std::string::npos) << describe(added);
    EXPECT_EQ(register_bytes(), whole + added_record("A1"));
}

TEST_F(DamagedRegister, EmptyFileHoldsNoRecords) {
    set_register("");
    run_result shown = run_operation(dir_, view, std::string(view_keys));
    EXPECT_TRUE(shown.returned());
    EXPECT_EQ(shown_records(shown), 0) << describe(shown);

    run_result edited = run_operation(dir_, edit, edit_phone_keys("P0", "0113"));
    EXPECT_NE(edited.screen.find("THE RECORD DOES NOT EXIST::"), std::string::npos)
        << describe(edited);

    run_result deleted = run_operation(dir_, delete_func, delete_keys("P0"));
    EXPECT_NE(deleted.screen.find("NO RECORD HAS THIS ID: NOTHING WAS DELETED..."),
              std::string::npos)
        << describe(deleted);
    EXPECT_TRUE(fs::is_regular_file(file(records_file_name)));
    EXPECT_EQ(register_bytes(), "");

    run_result added = run_operation(dir_, add, add_keys("A1"));
    EXPECT_NE(added.screen.find("YOUR RECORD IS ADDED..."), std::string::npos) << describe(added);
    EXPECT_EQ(register_bytes(), added_record("A1"));
}

}  // namespace
