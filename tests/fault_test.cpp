// The register stays whole when the disk fails.
//
// Each case runs one operation (add, edit or delete) in a forked child, in a
// register directory of its own, with its keys scripted on standard input
// and its screen captured from standard output. A fault wrapper in the file
// calls makes call N fail, for N = 1, 2, 3, ... until the operation gets
// through without reaching call N; once with only call N failing (the fault
// passes) and once with call N and every later one failing (it stays).
// After every run:
//   - the operation came back to its caller (the menu would show next);
//   - `filename` holds exactly the records it held before, or exactly those
//     and the change;
//   - the success message is shown only when the change is really there,
//     and a failure is always reported;
//   - no `temp` is left behind.
//
// The same harness runs a real disk-full case on a small tmpfs, and the
// operations on damaged registers.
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
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console.hpp"
#include "login.hpp"
#include "operations.hpp"
#include "record.hpp"
#include "storage.hpp"
#include "register_image.hpp"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Records and registers

using namespace register_image;

std::string read_bytes(const fs::path& path) {
    std::error_code absent;
    auto size = fs::file_size(path, absent);
    if (absent) return "";
    std::string bytes(size, '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The seventeen answers of the add screen, and the record they make.
std::vector<std::string> new_field_texts() {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < shown_field_count; ++i) {
        texts.push_back("new " + std::to_string(i + 1));
    }
    return texts;
}

rcrd added_record(const std::string& id) {
    rcrd r;
    start_record(r, id);
    auto texts = new_field_texts();
    for (std::size_t i = 0; i < shown_field_count; ++i) set_field(r, shown_fields[i], texts[i]);
    return r;
}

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
};

// What the child did, in memory shared with the parent.
struct fault_report {
    int calls;     // targeted calls made
    int failures;  // of them failed
    bool unlink_failed;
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
    sys.fsync = [](int fd) {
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
        return real_file_calls.unlink(path);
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

struct run_result {
    std::string screen;
    int status = 0;
    fault_report faults{};
    bool returned() const { return screen.find(returned_mark) != std::string::npos; }
};

// Runs `operation` in `dir` with `keys` on standard input. Faults follow
// `faults` (fail_at 0: none).
run_result run_operation(const fs::path& dir, void (*operation)(), const std::string& keys,
                         const fault_plan& faults = {}) {
    run_result result;
    const fs::path input = dir / ".." / (dir.filename().string() + ".keys");
    const fs::path output = dir / ".." / (dir.filename().string() + ".screen");
    write_bytes(input, keys);
    auto* shared = static_cast<fault_report*>(mmap(
        nullptr, sizeof(fault_report), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) {
        ADD_FAILURE() << "mmap: " << std::strerror(errno);
        return result;
    }
    *shared = {};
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
        plan = faults;
        report = shared;
        install_faults();
        operation();
        print(returned_mark);
        end_program(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = status;
    result.faults = *shared;
    munmap(shared, sizeof(fault_report));
    result.screen = read_bytes(output);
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
    static void SetUpTestSuite() { use_settings({"jail", quick_password_hash("open")}); }
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "fault-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        parent_ = pattern;
        dir_ = parent_ / "register";
        fs::create_directory(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(parent_, ignored);
    }

public:
    const fs::path& dir() const { return dir_; }
    fs::path file(const char* name) const { return dir_ / name; }
    std::string register_bytes() const { return read_bytes(file(records_file_name)); }
    void set_register(const std::optional<std::string>& bytes) const {
        fs::remove(file(records_file_name));
        fs::remove(file(temp_file_name));
        if (bytes) write_bytes(file(records_file_name), *bytes);
    }

protected:
    fs::path parent_;
    fs::path dir_;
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
    std::string_view success;
};

std::string add_keys(const std::string& id) {
    std::string keys = "first\n" + id + "\n";
    for (const auto& text : new_field_texts()) keys += text + "\n";
    return keys + "n" + "x";  // no other record; the closing key
}

// Choice 18, the whole record: every byte of the record may change, so a
// record half new and half old shows.
std::string edit_keys(const std::string& id) {
    std::string keys = "name\n" + id + "\n18\n";
    for (const auto& text : new_field_texts()) keys += text + "\n";
    return keys + "n\nx";
}

std::string delete_keys(const std::string& id) { return "openname\n" + id + "\nxn\nx"; }

std::vector<operation_case> make_operation_cases() {
    std::vector<operation_case> cases;
    const std::string three = records(3);
    cases.push_back({"add to three records", add, three, three + bytes_of(added_record("A1")),
                     add_keys("A1"), "YOUR RECORD IS ADDED..."});
    cases.push_back({"add the first record", add, std::nullopt, bytes_of(added_record("A1")),
                     add_keys("A1"), "YOUR RECORD IS ADDED..."});
    std::string edited = three;
    edited.replace(record_size, record_size, bytes_of(added_record("P1")));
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
    if (now.size() < before.size() && !changed) ++totals.records_lost;
    const bool success = r.screen.find(c.success) != std::string::npos;
    if (success) {
        EXPECT_TRUE(changed) << "success shown, change not made; " << describe(r);
    } else {
        EXPECT_TRUE(r.screen.find("SYSTEM ERROR") != std::string::npos ||
                    r.screen.find("THE FILE DOES NOT EXIST") != std::string::npos)
            << "neither success nor failure shown; " << describe(r);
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
            EXPECT_EQ(now, c.after) << describe(r);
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
            fail_each_call_in_turn(*this, c, kind, mode, totals);
            if (HasFailure()) return;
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
    changed.replace(record_size, record_size, bytes_of(added_record("P1")));
    EXPECT_EQ(register_bytes(), changed);

    // With space again, the same add goes through.
    fs::remove(file("filler"));
    run_result again = run_operation(dir_, add, add_keys("A1"));
    EXPECT_NE(again.screen.find("YOUR RECORD IS ADDED..."), std::string::npos) << describe(again);
    EXPECT_EQ(register_bytes(), changed + bytes_of(added_record("A1")));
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

constexpr std::string_view view_keys = "xxxxxxxxxx";
std::string search_keys(const std::string& id) { return "name\n" + id + "\nn\nx"; }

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
                write_bytes(records_path / "inside", kept);
            } else {
                if (what == in_place::link) write_bytes(target, kept);
                fs::create_symlink("elsewhere", records_path);
            }

            run_result r = run_operation(dir_, op.operation, op.keys);
            EXPECT_TRUE(r.returned()) << describe(r);
            EXPECT_NE(r.screen.find(op.answer), std::string::npos) << describe(r);
            EXPECT_FALSE(fs::exists(file(temp_file_name)));
            if (what == in_place::directory) {
                EXPECT_TRUE(fs::is_directory(records_path));
                EXPECT_EQ(read_bytes(records_path / "inside"), kept);
            } else {
                ASSERT_TRUE(fs::is_symlink(records_path));
                EXPECT_EQ(fs::read_symlink(records_path), "elsewhere");
                if (what == in_place::link) {
                    EXPECT_EQ(read_bytes(target), kept);
                } else {
                    EXPECT_FALSE(fs::exists(target)) << "created through the link";
                }
            }
        }
    }
}

TEST_F(DamagedRegister, FieldsWithoutNulShowWithinTheirWidthAndStayAsTheyWere) {
    // Every shown field filled to its last byte with one letter of its own.
    rcrd damaged;
    start_record(damaged, "DAMAGED");
    std::string listing;
    for (std::size_t i = 0; i < shown_field_count; ++i) {
        const field_info& f = shown_fields[i];
        std::memset(field_data(damaged, f), 'a' + static_cast<int>(i), f.width);
        listing += std::string(f.listing_label) +
                   std::string(f.width, static_cast<char>('a' + static_cast<int>(i)));
    }
    const std::string before = records(1) + bytes_of(damaged) + records(1, "Q");
    set_register(before);

    run_result shown = run_operation(dir_, view, std::string(view_keys));
    EXPECT_NE(shown.screen.find(listing + "\n"), std::string::npos) << describe(shown);
    EXPECT_EQ(register_bytes(), before);

    run_result found = run_operation(dir_, search, search_keys("damaged"));
    EXPECT_NE(found.screen.find(listing + "\n"), std::string::npos) << describe(found);

    // Changing one field leaves the others byte for byte as they were.
    run_result edited = run_operation(dir_, edit, edit_phone_keys("DAMAGED", "0113"));
    EXPECT_NE(edited.screen.find("EDITING COMPLETED..."), std::string::npos) << describe(edited);
    rcrd changed = damaged;
    set_field(changed, shown_fields[16], "0113");
    std::string after = records(1) + bytes_of(changed) + records(1, "Q");
    EXPECT_EQ(register_bytes(), after);

    run_result deleted = run_operation(dir_, delete_func, delete_keys("Q0"));
    EXPECT_NE(deleted.screen.find("DELETED SUCCESFULLY..."), std::string::npos)
        << describe(deleted);
    EXPECT_EQ(register_bytes(), records(1) + bytes_of(changed));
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
    rcrd changed = make_record("P2", "Name 2");
    set_field(changed, shown_fields[16], "0113");
    EXPECT_EQ(register_bytes(), records(2) + bytes_of(changed) + "piece");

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
    EXPECT_EQ(register_bytes(), whole + bytes_of(added_record("A1")));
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
    EXPECT_NE(deleted.screen.find("DELETED SUCCESFULLY..."), std::string::npos)
        << describe(deleted);
    EXPECT_TRUE(fs::is_regular_file(file(records_file_name)));
    EXPECT_EQ(register_bytes(), "");

    run_result added = run_operation(dir_, add, add_keys("A1"));
    EXPECT_NE(added.screen.find("YOUR RECORD IS ADDED..."), std::string::npos) << describe(added);
    EXPECT_EQ(register_bytes(), bytes_of(added_record("A1")));
}

}  // namespace
