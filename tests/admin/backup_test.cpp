// backup's destinations through the built admin tool: never onto a
// register, never through a node that is not a regular file, never over a
// file of the register directory's own; a killed writer's leftover removed
// by the next one; a full disk leaving the old copy whole; --into with its
// dated names and --keep's rotation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin_run.hpp"
#include "login.hpp"
#include "register_session.hpp"

namespace {

using namespace admin_run;
using register_image::records;
namespace fs = std::filesystem;

std::set<std::string> entries_of(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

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

class Destination : public register_dir {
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
    EXPECT_EQ(entries_of(out.path()).size(), nodes.size()) << "a temporary file was left";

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
    scratch_dir in_session;  // held by a session: its session lock
    const int held = open(in_session.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

    const std::vector<std::vector<std::string>> cases = {
        {"backup", "login.conf"},
        {"backup", "--force", "login.conf"},
        {"backup", "temp"},
        {"backup", "history.db"},
        {"backup", "copy"},
        {"backup", other_register.file("copy")},
        {"backup", in_session.file("copy")},
        {"backup", "--into", "."},
        {"backup", "--into", other_register.path()},
        {"export", "-o", "temp"},
        {"export", "--force", "-o", "login.conf"},
        {"export", "--force", "-o", "history.db"},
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
    EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"filename", settings_file_name}));
    EXPECT_EQ(read_file(dir.file(settings_file_name)), "the login");
    EXPECT_EQ(stored(), records(4));
    EXPECT_EQ(entries_of(other_register.path()), std::set<std::string>{settings_file_name});
    EXPECT_EQ(read_file(other_register.file(settings_file_name)), "another login");
    EXPECT_TRUE(entries_of(in_session.path()).empty());
    // An export into the register directory under a name of its own is fine.
    EXPECT_EQ(exit_status(admin({"export", "-o", "all.csv"})), 0);
}

// ---------------------------------------------------------------------------
// Leftovers of writers that were stopped

// Starts the tool in dir, its output thrown away.
pid_t start_tool(const std::string& dir, std::vector<std::string> args) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    args.insert(args.begin(), PRISONER_ADMIN_BIN);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

TEST_F(Destination, ALeftoverOfAStoppedWriterGoesWithTheNextBackupOfThatDestination) {
    const std::string big = records(150'000);
    plant(big);
    const std::string copy = at("copy");
    // A backup caught with its temporary file made, and stopped there.
    std::string temp;
    pid_t first = -1;
    for (int attempt = 0; attempt < 50 && temp.empty(); ++attempt) {
        first = start_tool(dir.path(), {"backup", copy});
        temp = copy + "." + std::to_string(first) + ".tmp";
        while (!file_exists(temp) && waitpid(first, nullptr, WNOHANG) == 0) continue;
        if (kill(first, SIGSTOP) != 0 || !file_exists(temp)) {
            kill(first, SIGKILL);
            waitpid(first, nullptr, 0);
            fs::remove(copy);
            temp.clear();
        }
    }
    ASSERT_FALSE(temp.empty()) << "no backup was caught while writing";

    // Its writer lives: the next backup leaves its file alone.
    auto beside = admin({"backup", "--force", copy});
    EXPECT_EQ(exit_status(beside), 0) << beside.err;
    EXPECT_EQ(beside.err.find("removed"), std::string::npos) << beside.err;
    EXPECT_TRUE(file_exists(temp));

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
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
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
        EXPECT_EQ(entries_of(small.path()), std::set<std::string>{"copy"});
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
    ASSERT_EQ(entries_of(into).size(), 1u);
    const std::string made = *entries_of(into).begin();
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
    std::set<std::string> now = entries_of(into);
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

}  // namespace
