// backup: a whole copy, the refusals; the snapshot it takes (as check and
// find do) while a session works in the same register; and its
// destinations, which export -o shares: never onto a register, never
// through a node that is not a regular file, never over a file of the
// register directory's own; a killed writer's leftover removed by the next
// one; a full disk leaving the old copy whole; --into with its dated names
// and --keep's rotation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "admin_tool.hpp"
#include "held_process.hpp"
#include "login.hpp"
#include "person_records.hpp"
#include "record.hpp"
#include "register_image.hpp"
#include "register_session.hpp"
#include "storage.hpp"
#include "waiting.hpp"

namespace {

using namespace register_image;
namespace fs = std::filesystem;

class Admin : public admin_tool_test {
protected:
    // Backups go into a directory of their own: never into a register's.
    Admin() { mkdir(dir.file("copies").c_str(), 0700); }
};

TEST_F(Admin, BackupWritesAWholeCopyWithMode0600) {
    const std::string bytes = records(5000) + "piece";
    plant(bytes);
    write_file(dir.file("copies/copy"), "old copy", 0644);
    auto r = admin({"backup", "--force", "copies/copy"});
    EXPECT_EQ(exit_status(r), 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "prisoner-record-admin: copied 5000 records and a trailing piece of 5 bytes to copies/copy.\n");
    EXPECT_EQ(read_file(dir.file("copies/copy")), bytes);
    EXPECT_EQ(file_mode(dir.file("copies/copy")), 0600);
    EXPECT_EQ(stored(), bytes);
    // Nothing is left beside it.
    auto listing = run_script(dir.path(), "", {"/bin/ls", "-A", ".", "copies"});
    EXPECT_EQ(listing.out, ".:\ncopies\nfilename\n\ncopies:\ncopy\n");
}

TEST_F(Admin, BackupRefusesWhatItCannotWriteAndKeepsTheOldCopy) {
    plant(records(3));
    write_file(dir.file("copies/copy"), "old copy");
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"backup", "filename"},
         "prisoner-record-admin: filename is a register's records file; a backup never writes onto a "
         "register (restore puts a backup back).\n"},
        {{"backup", "./filename"},
         "prisoner-record-admin: ./filename is a register's records file; a backup never writes onto a "
         "register (restore puts a backup back).\n"},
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
    EXPECT_EQ(read_file(dir.file("copies/copy")), "old copy");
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
    auto backed_up = admin({"backup", "copies/copy"});
    EXPECT_EQ(exit_status(backed_up), 0) << backed_up.err;
    EXPECT_EQ(read_file(dir.file("copies/copy")), stored());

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
        backup = spawn(dir.path(), {PRISONER_ADMIN_BIN, "backup", "copies/copy"});
        ASSERT_TRUE(wait_until_in_call(backup, SYS_fcntl));
        ASSERT_EQ(pwrite(writing.fd, record.data() + 100, record_size - 100,
                         off_t(3 * record_size + 100)),
                  ssize_t(record_size - 100));
    }
    EXPECT_EQ(wait_status(backup), 0);
    EXPECT_EQ(read_file(dir.file("copies/copy")), records(3) + record);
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
        ASSERT_TRUE(wait_until_in_call(program, SYS_fcntl));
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

    // The keys of the login, of iteration i, and of the leaving.
    static std::string login_keys() { return "jail\nopen\nk"; }
    static std::string iteration_keys(int i) {
        const std::string n = "N" + std::to_string(i);
        std::string keys = "3\nname\nP" + std::to_string(i + 1) + "\n1\nearly " + std::to_string(i) + "\nn\nk";
        keys += "1\nfirst\n" + n + "\n";
        for (const std::string& text : fields_of("added " + std::to_string(i))) keys += text + "\n";
        keys += "nk";
        keys += "3\nname\n" + n + "\n1\nedited " + std::to_string(i) + "\nn\nk";
        keys += "5\nopenname\nP" + std::to_string(i) + "\nkn\nk";
        return keys;
    }
    static std::string leaving_keys() { return "6\nk"; }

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

// The session takes its keys from a pipe, an iteration's at a time: each
// backup starts as the session starts an iteration, once it has done the
// one before, so that the backups see the register in many states however
// fast either runs.
TEST_F(SnapshotUnderLoad, EveryBackupIsARegisterThatExistedAtOneMoment) {
    plant(base_);
    const std::string keys = dir.file("keys");
    ASSERT_EQ(mkfifo(keys.c_str(), 0600), 0);
    pid_t session = spawn(dir.path(), {PRISONER_RECORD_BIN}, keys);
    const int typing = ::open(keys.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(typing, 0);
    auto type = [&](const std::string& text) {
        ASSERT_EQ(::write(typing, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    // The session waits for keys (asleep in its poll for them, or its
    // read) with none left unread: it has done all it was given.
    auto done_so_far = [&] {
        int unread = 0;
        const long call = call_asleep_in(session);
        return ioctl(typing, FIONREAD, &unread) == 0 && unread == 0 && (call == SYS_ppoll || call == SYS_read);
    };

    type(login_keys());
    std::vector<int> seen;
    for (int i = 0; i < iterations; ++i) {
        ASSERT_TRUE(wait_until(done_so_far)) << "the session never finished iteration " << i - 1;
        type(iteration_keys(i));
        const std::string name = "copies/copy" + std::to_string(i % 2);
        auto r = admin({"backup", "--force", name});
        ASSERT_EQ(exit_status(r), 0) << r.err;
        const int at = state_of(read_file(dir.file(name)));
        ASSERT_GE(at, 0) << "backup " << i << " is no register the session made";
        if (!seen.empty()) {
            EXPECT_GE(at, seen.back()) << "a backup went back in time";
        }
        if (seen.empty() || seen.back() != at) seen.push_back(at);
    }
    type(leaving_keys());
    ::close(typing);
    EXPECT_EQ(wait_status(session), 0);
    EXPECT_EQ(stored(), state(iterations, 0));
    // Backup i sees the register at or after the end of iteration i - 1,
    // and at or before the end of iteration i: never the same state three
    // times running.
    EXPECT_GE(seen.size(), static_cast<std::size_t>(iterations / 2));
    std::printf("[ backups caught %zu of the %d states ]\n", seen.size(), iterations * states_per_iteration + 1);
}

// ---------------------------------------------------------------------------
// Destinations

// ---------------------------------------------------------------------------
// Onto a register

class OntoARegister : public session::register_test {};

// As a new user tried it: a session works in one register directory, and a
// backup of another register is aimed at its filename.
TEST_F(OntoARegister, ABackupAimedAtALiveRegisterIsRefusedAndTheRegisterStaysAsItIs) {
    scratch_dir other;
    write_file(other.file("filename"), records(3, "OTHER"));
    start();
    const session::fields bob = session::sample_fields("Bob Stone");
    add_record("A7", bob);
    const std::string live = stored();
    ASSERT_EQ(live, session::record_bytes("A7", bob));

    for (auto args : std::vector<std::vector<std::string>>{
             {"-C", other.path(), "backup", dir.file("filename")},
             {"-C", other.path(), "backup", "--force", dir.file("filename")},
             {"-C", other.path(), "backup", "--force", dir.file("copy")},
             {"-C", other.path(), "export", "--force", "-o", dir.file("filename")}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        auto r = admin_in(other.path(), args);
        EXPECT_EQ(exit_status(r), 1);
        EXPECT_EQ(lines_in(r.err), 1) << r.err;
        EXPECT_EQ(stored(), live);
    }
    EXPECT_FALSE(file_exists(dir.file("copy")));
    // The session's next search still finds the record it added.
    answer("2\r");
    answer("name\r");
    EXPECT_NE(answer("A7\r").find("PRISONER'S NAME IS: Bob Stone"), std::string::npos);
    answer("\r");
    answer("k");
    leave();
}

// ---------------------------------------------------------------------------
// Nodes that are not regular files, and the register's own files

class Destination : public admin_tool_test {
protected:
    void SetUp() override {
        plant(records(4));
        write_file(dir.file(settings_file_name), "the login");
        fs::create_directory(out.path() + "/d");
    }
    std::string at(const std::string& name) const { return out.file(name); }
    scratch_dir out;  // a directory of no register
};

TEST_F(Destination, ANodeThatIsNotARegularFileIsRefusedWithOrWithoutForce) {
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/proc/self/fd/1", at("to-stdout").c_str()), 0);
    ASSERT_EQ(symlink("nowhere/at/all", at("dangling").c_str()), 0);
    std::vector<std::string> nodes = {"fifo", "to-stdout", "dangling", "d"};
    // A device node of the scratch directory's own, where one may be made.
    if (mknod(at("nulldev").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) nodes.push_back("nulldev");
    for (const std::string& node : nodes) {
        struct stat before {};
        ASSERT_EQ(lstat(at(node).c_str(), &before), 0);
        for (auto args : std::vector<std::vector<std::string>>{{"backup", at(node)},
                                                               {"backup", "--force", at(node)},
                                                               {"export", "-o", at(node)},
                                                               {"export", "--force", "-o", at(node)}}) {
            SCOPED_TRACE(testing::PrintToString(args));
            auto r = admin(args);
            EXPECT_EQ(exit_status(r), 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(lines_in(r.err), 1) << r.err;
            const bool directory = node == "d";
            EXPECT_NE(r.err.find(directory ? " is a directory" : "nothing was written"), std::string::npos) << r.err;
            if (directory && args[0] == "backup") {
                EXPECT_NE(r.err.find("backup --into " + at(node)), std::string::npos) << r.err;
            }
            struct stat after {};
            ASSERT_EQ(lstat(at(node).c_str(), &after), 0);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
    }
    EXPECT_EQ(names_in(out.path()).size(), nodes.size()) << "a temporary file was left";

    // A link to a regular file is replaced as a link: its target stays.
    write_file(at("target"), "the target");
    ASSERT_EQ(symlink(at("target").c_str(), at("link").c_str()), 0);
    auto r = admin({"backup", "--force", at("link")});
    EXPECT_EQ(exit_status(r), 0) << r.err;
    EXPECT_FALSE(fs::is_symlink(at("link")));
    EXPECT_EQ(read_file(at("link")), records(4));
    EXPECT_EQ(read_file(at("target")), "the target");
}

TEST_F(Destination, NoCommandWritesTheRegisterDirectorysOwnFiles) {
    scratch_dir other_register;  // a register directory by its login alone
    write_file(other_register.file(settings_file_name), "another login");
    scratch_dir identified;  // a register directory by its identity alone
    write_file(identified.file("identity"), "0123456789abcdef0123456789abcdef\n");
    scratch_dir in_session;  // held by a session: its session lock
    const int held = open(in_session.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

    const std::vector<std::vector<std::string>> cases = {
        {"backup", "login.conf"},
        {"backup", "--force", "login.conf"},
        {"backup", "temp"},
        {"backup", "history.db"},
        {"backup", "identity"},
        {"backup", "--into", identified.path()},
        {"backup", "copy"},
        {"backup", other_register.file("copy")},
        {"backup", in_session.file("copy")},
        {"backup", "--into", "."},
        {"backup", "--into", other_register.path()},
        {"export", "-o", "temp"},
        {"export", "--force", "-o", "login.conf"},
        {"export", "--force", "-o", "history.db"},
        {"export", "-o", "identity"},
        {"export", "--force", "-o", "author"},
        {"export", "--force", "-o", "filename.before-restore-20261221T000000Z"},
        {"export", "--force", "-o", other_register.file("login.conf")},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        auto r = admin(args);
        EXPECT_EQ(exit_status(r), 1);
        EXPECT_EQ(lines_in(r.err), 1) << r.err;
    }
    close(held);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"filename", settings_file_name}));
    EXPECT_EQ(read_file(dir.file(settings_file_name)), "the login");
    EXPECT_EQ(stored(), records(4));
    EXPECT_EQ(names_in(other_register.path()), std::set<std::string>{settings_file_name});
    EXPECT_EQ(read_file(other_register.file(settings_file_name)), "another login");
    EXPECT_TRUE(names_in(in_session.path()).empty());
    EXPECT_EQ(names_in(identified.path()), std::set<std::string>{"identity"});
    // An export into the register directory under a name of its own is fine.
    EXPECT_EQ(exit_status(admin({"export", "-o", "all.csv"})), 0);
}

// ---------------------------------------------------------------------------
// Leftovers of writers that were stopped

// How old a writer's temporary file with no lock on it must be before it
// is taken for a dead writer's: its first moment, before it can lock it.
constexpr std::time_t first_moment = 2;

TEST_F(Destination, ALeftoverOfAStoppedWriterGoesWithTheNextBackupOfThatDestination) {
    const std::string big = records(1'000);
    plant(big);
    const std::string copy = at("copy");
    // A backup held the instant it has marked its temporary file as its
    // own, with its writer's lock.
    std::string temp;
    const pid_t first = spawn_held(dir.path(), admin_command({"backup", copy}), after_lock_on([&](pid_t pid) {
                                       return temp = copy + "." + std::to_string(pid) + ".tmp";
                                   }));
    ASSERT_GT(first, 0) << "the backup never locked its temporary file";
    ASSERT_TRUE(file_exists(temp));

    // Its writer lives and holds its lock: the next backup leaves its file
    // alone, also once the file is older than a writer's first moment.
    for (const bool past_first_moment : {false, true}) {
        SCOPED_TRACE(past_first_moment ? "past its first moment" : "at once");
        if (past_first_moment) {
            ASSERT_TRUE(wait_until_older_than(temp, first_moment));
        }
        auto beside = admin({"backup", "--force", copy});
        EXPECT_EQ(exit_status(beside), 0) << beside.err;
        EXPECT_EQ(beside.err.find("removed"), std::string::npos) << beside.err;
        EXPECT_TRUE(file_exists(temp));
    }

    // Killed, it leaves the file behind; the next backup removes and names it.
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    ASSERT_TRUE(file_exists(temp));
    auto next = admin({"backup", "--force", copy});
    EXPECT_EQ(exit_status(next), 0) << next.err;
    EXPECT_NE(next.err.find("removed " + temp + ", left behind by a writer that was stopped"), std::string::npos)
        << next.err;
    EXPECT_FALSE(file_exists(temp));
    EXPECT_EQ(read_file(copy), big);

    // A leftover whose process ID now names another process, with no lock
    // held: gone once it is older than a writer's first moment.
    const std::string reused = copy + ".1.tmp";
    write_file(reused, "left");
    const std::string other_name = at("other") + ".1.tmp";
    write_file(other_name, "another destination's");
    ASSERT_TRUE(wait_until_older_than(reused, first_moment));
    auto later = admin({"backup", "--force", copy});
    EXPECT_NE(later.err.find("removed " + reused), std::string::npos) << later.err;
    EXPECT_FALSE(file_exists(reused));
    EXPECT_TRUE(file_exists(other_name));
}

// A real full disk: the destination on a small tmpfs.
TEST_F(Destination, AFullDiskMidCopyLeavesTheOldCopyWhole) {
    scratch_dir small;
    if (mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
    }
    struct unmounted {
        const std::string& path;
        ~unmounted() { umount2(path.c_str(), MNT_DETACH); }
    } unmount_at_end{small.path()};
    const std::string old_copy = records(100, "OLD");
    write_file(small.file("copy"), old_copy);
    plant(records(30'000));  // more than the disk holds, also as CSV
    for (auto args : std::vector<std::vector<std::string>>{{"backup", "--force", small.file("copy")},
                                                           {"export", "--force", "-o", small.file("copy")}}) {
        SCOPED_TRACE(args[0]);
        auto r = admin(args);
        EXPECT_EQ(exit_status(r), 1);
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        EXPECT_EQ(lines_in(r.err), 1) << r.err;
        EXPECT_EQ(read_file(small.file("copy")), old_copy);
        EXPECT_EQ(names_in(small.path()), std::set<std::string>{"copy"});
    }
}

// ---------------------------------------------------------------------------
// --into and --keep

TEST_F(Destination, IntoWritesDatedCopiesAndKeepRemovesOnlyTheOldestOfItsOwn) {
    const std::string into = at("backups");
    // Made with mode 0700 when absent.
    auto first = admin({"backup", "--into", into});
    ASSERT_EQ(exit_status(first), 0) << first.err;
    struct stat st {};
    ASSERT_EQ(stat(into.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(names_in(into).size(), 1u);
    const std::string made = *names_in(into).begin();
    EXPECT_TRUE(std::regex_match(made, std::regex("filename-20[0-9]{6}T[0-9]{6}Z"))) << made;
    EXPECT_EQ(first.err, "prisoner-record-admin: copied 4 records to " + into + "/" + made + ".\n");
    EXPECT_EQ(read_file(into + "/" + made), records(4));
    fs::remove(into + "/" + made);

    // Older backups of the dated name, and files the rotation must leave.
    const std::vector<std::string> old_dated = {"filename-20251231T235959Z", "filename-20260101T000000Z",
                                                "filename-20260101T000000Z-2", "filename-20260101T000000Z-10"};
    const std::vector<std::string> others = {"filename-20250101T000000Z.bak", "filename-2026", "notes",
                                             "filename-20240101T000000Z-01", "filename-20240101T000000z"};
    for (const auto& name : old_dated) write_file(into + "/" + name, "old");
    for (const auto& name : others) write_file(into + "/" + name, "other");
    fs::create_directory(into + "/filename-20230101T000000Z");

    // Two within a second or so: the second never replaces the first.
    for (int i = 0; i < 2; ++i) {
        auto r = admin({"backup", "--into", into, "--keep", "3"});
        EXPECT_EQ(exit_status(r), 0) << r.err;
    }
    std::set<std::string> expected(others.begin(), others.end());
    expected.insert("filename-20230101T000000Z");
    expected.insert("filename-20260101T000000Z-10");  // the newest old one: -10 after -2
    std::set<std::string> now = names_in(into);
    std::vector<std::string> ours;
    for (const auto& name : now) {
        if (!expected.count(name)) ours.push_back(name);
    }
    ASSERT_EQ(ours.size(), 2u) << testing::PrintToString(now);
    for (const auto& name : ours) EXPECT_EQ(read_file(into + "/" + name), records(4)) << name;
    for (const auto& name : expected) EXPECT_TRUE(now.count(name)) << name << " was removed";

    // Options that do not fit.
    for (auto args : std::vector<std::vector<std::string>>{{"backup"},
                                                           {"backup", "copy", "--into", into},
                                                           {"backup", "--keep", "2", at("copy")},
                                                           {"backup", "--into", into, "--keep", "0"},
                                                           {"backup", "--into", into, "--force"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        auto r = admin(args);
        EXPECT_EQ(exit_status(r), 2);
        EXPECT_EQ(lines_in(r.err), 1) << r.err;
    }
}

// Backups made within one second: a copy removed by the rotation leaves
// its name free, and a copy that took it again would sort before the
// copies made before it. Every second the three runs may fall in already
// holds a "-2" copy (as the second backup of that second leaves one).
TEST_F(Destination, KeepNeverRemovesTheCopyJustWrittenAndNoSuffixIsTakenAgain) {
    const std::string into = at("backups");
    fs::create_directory(into);
    const std::time_t now = std::time(nullptr);
    for (std::time_t second = now - 1; second <= now + 120; ++second) {
        std::tm parts {};
        gmtime_r(&second, &parts);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
        write_file(into + "/filename-" + stamp + "-2", "an older copy");
    }
    // Each copy after the one before it in the order of the dated names:
    // its second, then its suffix (none counting as 1). The clock's second
    // may turn between two backups, and a later second's planted copy is
    // gone with the rotation, so a copy may come without a suffix.
    std::pair<std::string, int> previous;
    for (int i = 0; i < 3; ++i) {
        auto r = admin({"backup", "--into", into, "--keep", "1"});
        ASSERT_EQ(exit_status(r), 0) << r.err;
        std::smatch copied;
        ASSERT_TRUE(std::regex_search(
            r.err, copied, std::regex("copied 4 records to " + into + "/(filename-([0-9]{8}T[0-9]{6}Z)(-([0-9]+))?)\\.")))
            << r.err;
        EXPECT_EQ(names_in(into), std::set<std::string>{copied[1]}) << r.err;
        EXPECT_EQ(read_file(into + "/" + copied[1].str()), records(4));
        const std::pair<std::string, int> made{copied[2], copied[4].matched ? std::stoi(copied[4]) : 1};
        EXPECT_LT(previous, made) << copied[1] << " made after " << previous.first << "-" << previous.second;
        previous = made;
    }
}

}  // namespace
