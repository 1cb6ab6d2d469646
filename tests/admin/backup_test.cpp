// backup: a whole copy, the refusals; and the snapshot it takes (as check
// and find do) while a session works in the same register.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "admin_tool.hpp"
#include "record.hpp"
#include "register_image.hpp"
#include "register_session.hpp"
#include "storage.hpp"

namespace {

using namespace register_image;

class Admin : public admin_tool_test {};

TEST_F(Admin, BackupWritesAWholeCopyWithMode0600) {
    const std::string bytes = records(5000) + "piece";
    plant(bytes);
    write_file(dir.file("copy"), "old copy", 0644);
    auto r = admin({"backup", "copy"});
    EXPECT_EQ(exit_status(r), 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "prisoner-record-admin: copied 5000 records and a trailing piece of 5 bytes to copy.\n");
    EXPECT_EQ(read_file(dir.file("copy")), bytes);
    EXPECT_EQ(file_mode(dir.file("copy")), 0600);
    EXPECT_EQ(stored(), bytes);
    // Nothing is left beside it.
    auto listing = run_script(dir.path(), "", {"/bin/ls", "-A"});
    EXPECT_EQ(listing.out, "copy\nfilename\n");
}

TEST_F(Admin, BackupRefusesWhatItCannotWriteAndKeepsTheOldCopy) {
    plant(records(3));
    write_file(dir.file("copy"), "old copy");
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"backup", "filename"},
         "prisoner-record-admin: filename is the register itself; a backup goes to another file.\n"},
        {{"backup", "./filename"},
         "prisoner-record-admin: ./filename is the register itself; a backup goes to another "
         "file.\n"},
        {{"backup", "missing/copy"},
         "prisoner-record-admin: cannot back up to missing/copy: cannot open missing/copy."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        auto r = admin(c.args);
        EXPECT_EQ(exit_status(r), 1);
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(stored(), records(3));
    EXPECT_EQ(read_file(dir.file("copy")), "old copy");
}

class BesideASession : public Admin {
protected:
    void SetUp() override { session::set_quick_login(dir); }
};

// The session holds the session lock all along: a command that took it
// would fail or wait, and none may change the register.
TEST_F(BesideASession, CommandsRunWhileTheSessionHoldsTheRegister) {
    plant(records(3) + bytes_of(make_record("P1", "twin")));
    pty_session program(dir.path());
    session::log_in(program);
    struct stat before {};
    ASSERT_EQ(stat(dir.file(records_file_name).c_str(), &before), 0);

    auto checked = admin({"check"});
    EXPECT_EQ(checked.out, "ID \"P1\" is stored 2 times: records 2, 4\n4 records, 1 problem\n");
    auto found = admin({"find", "name 2"});
    EXPECT_EQ(exit_status(found), 0);
    EXPECT_EQ(found.out.substr(0, 5), "3  P2");
    auto backed_up = admin({"backup", "copy"});
    EXPECT_EQ(exit_status(backed_up), 0) << backed_up.err;
    EXPECT_EQ(read_file(dir.file("copy")), stored());

    struct stat after {};
    ASSERT_EQ(stat(dir.file(records_file_name).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(stored(), records(3) + bytes_of(make_record("P1", "twin")));

    // The session still owns its register, and leaves as ever.
    auto second = run_script(dir.path(), "", {PRISONER_RECORD_BIN});
    EXPECT_NE(second.err.find("another session"), std::string::npos);
    program.type("6\r");
    program.type("k");
    EXPECT_EQ(program.wait_exit(), 0);
}

// Waits until the process sleeps in fcntl, where a lock is taken; false if
// it ends or runs on for 20 s without.
bool waits_for_lock(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = read_file(path);
        if (text.empty()) return false;
        if (std::atol(text.c_str()) == SYS_fcntl) return true;
    }
    return false;
}

// An open-file-description lock on the whole of `filename`, as the session
// and the tool take it.
struct held_lock {
    held_lock(const std::string& path, short type) : fd(open(path.c_str(), O_RDWR | O_CLOEXEC)) {
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        taken = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0;
    }
    ~held_lock() { close(fd); }
    int fd;
    bool taken = false;
};

// A writer holds the exclusive lock while a record is half written: the
// backup waits for it and copies the whole record.
TEST_F(BesideASession, ASnapshotWaitsForAWriteInProgress) {
    plant(records(3));
    const std::string record = bytes_of(make_record("NEW", "whole"));
    pid_t backup;
    {
        held_lock writing(dir.file(records_file_name), F_WRLCK);
        ASSERT_TRUE(writing.taken);
        ASSERT_EQ(pwrite(writing.fd, record.data(), 100, off_t(3 * record_size)), 100);
        backup = spawn(dir.path(), {PRISONER_ADMIN_BIN, "backup", "copy"});
        ASSERT_TRUE(waits_for_lock(backup));
        ASSERT_EQ(pwrite(writing.fd, record.data() + 100, record_size - 100,
                         off_t(3 * record_size + 100)),
                  ssize_t(record_size - 100));
    }
    EXPECT_EQ(wait_status(backup), 0);
    EXPECT_EQ(read_file(dir.file("copy")), records(3) + record);
}

// A reader holds the shared lock: the session's add waits for it, and then
// goes on as ever.
TEST_F(BesideASession, AnAddWaitsForASnapshotToEnd) {
    plant(records(3));
    std::string keys = "jail\nopen\nk1\nfirst\nA1\n";
    for (const std::string& text : session::sample_fields("Ann")) keys += text + "\n";
    write_file(dir.file("script"), keys + "nk6\nk");
    pid_t program;
    {
        held_lock reading(dir.file(records_file_name), F_RDLCK);
        ASSERT_TRUE(reading.taken);
        program = spawn(dir.path(), {PRISONER_RECORD_BIN}, dir.file("script"));
        ASSERT_TRUE(waits_for_lock(program));
        EXPECT_EQ(stored(), records(3));
    }
    EXPECT_EQ(wait_status(program), 0);
    EXPECT_EQ(stored(), records(3) + session::record_bytes("A1", session::sample_fields("Ann")));
}

// A scripted session edits, adds and deletes in a loop on a large register
// while backups are taken over and over. Each backup must be a state the
// register passed through: iteration i first edits an early record (the
// name of P<i+1>, the second record then, to "early i"), then adds N<i>
// (its name "added i") at the end, edits its name to "edited i", and
// deletes the first base record, P<i>. A backup that read the start of the
// register before the early edit and its end after the add would be a
// state the register never passed through.
class SnapshotUnderLoad : public BesideASession {
protected:
    static constexpr int base_records = 30000;
    static constexpr int iterations = 40;
    static constexpr int states_per_iteration = 4;

    static session::fields fields_of(const std::string& name) { return session::sample_fields(name); }
    static std::string added(int i) {
        return session::record_bytes("N" + std::to_string(i), fields_of("added " + std::to_string(i)));
    }
    static std::string edited(int i) {
        return session::record_bytes("N" + std::to_string(i), fields_of("edited " + std::to_string(i)));
    }
    // Base record P<j> once iteration j - 1 has edited it.
    static std::string early(int j) { return record_image("P" + std::to_string(j), "early " + std::to_string(j - 1)); }

    static std::string script() {
        std::string keys = "jail\nopen\nk";
        for (int i = 0; i < iterations; ++i) {
            const std::string n = "N" + std::to_string(i);
            keys += "3\nname\nP" + std::to_string(i + 1) + "\n1\nearly " + std::to_string(i) + "\nn\nk";
            keys += "1\nfirst\n" + n + "\n";
            for (const std::string& text : fields_of("added " + std::to_string(i))) keys += text + "\n";
            keys += "nk";
            keys += "3\nname\n" + n + "\n1\nedited " + std::to_string(i) + "\nn\nk";
            keys += "5\nopenname\nP" + std::to_string(i) + "\nkn\nk";
        }
        return keys + "6\nk";
    }

    // The register after `deleted` whole iterations, and as far into the
    // next as `pending` says: 0 not begun, 1 the early record edited, 2
    // N<deleted> added too, 3 it edited too.
    std::string state(int deleted, int pending) const {
        std::string bytes = base_.substr(static_cast<std::size_t>(deleted) * record_size);
        if (deleted > 0) bytes.replace(0, record_size, early(deleted));
        if (pending >= 1) bytes.replace(record_size, record_size, early(deleted + 1));
        for (int i = 0; i < deleted; ++i) bytes += edited(i);
        if (pending == 2) bytes += added(deleted);
        if (pending == 3) bytes += edited(deleted);
        return bytes;
    }

    // Which state a copy is, or -1 when it is none of them.
    int state_of(const std::string& copy) const {
        if (copy.size() % record_size != 0 || copy.size() < record_size) return -1;
        rcrd first;
        std::memcpy(&first, copy.data(), record_size);
        const std::string id(stored_id(first));
        if (id.empty() || id[0] != 'P') return -1;
        const int deleted = std::stoi(id.substr(1));
        for (int pending = 0; pending < states_per_iteration; ++pending) {
            if (copy == state(deleted, pending)) return deleted * states_per_iteration + pending;
        }
        return -1;
    }

    std::string base_ = records(base_records);
};

TEST_F(SnapshotUnderLoad, EveryBackupIsARegisterThatExistedAtOneMoment) {
    plant(base_);
    write_file(dir.file("script"), script());
    pid_t session = spawn(dir.path(), {PRISONER_RECORD_BIN}, dir.file("script"));

    std::vector<int> seen;
    int status = 0;
    for (int copies = 0; waitpid(session, &status, WNOHANG) == 0; ++copies) {
        const std::string name = "copy" + std::to_string(copies % 2);
        auto r = admin({"backup", name});
        ASSERT_EQ(exit_status(r), 0) << r.err;
        const int at = state_of(read_file(dir.file(name)));
        ASSERT_GE(at, 0) << "backup " << copies << " is no register the session made";
        if (!seen.empty()) {
            EXPECT_GE(at, seen.back()) << "a backup went back in time";
        }
        if (seen.empty() || seen.back() != at) seen.push_back(at);
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(stored(), state(iterations, 0));
    // The backups caught the register in many states, so they ran while
    // the session was busy.
    EXPECT_GE(seen.size(), 10u);
    std::printf("[ backups caught %zu of the %d states ]\n", seen.size(), iterations * states_per_iteration + 1);
}

}  // namespace
