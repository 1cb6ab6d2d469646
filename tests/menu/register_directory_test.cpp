// The register directory itself: refused when others could change it, the
// holder of its lock named when a second session is refused, and created
// private by `make run`.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "admin_tool.hpp"
#include "register_session.hpp"

namespace {

using namespace session;

std::string user_running_this() {
    struct passwd* entry = getpwuid(geteuid());
    return entry ? entry->pw_name : "user " + std::to_string(geteuid());
}

// The files of a register directory, byte for byte, to see that a refused
// program changed none of them.
std::string listing_of(const std::string& dir) {
    std::string text;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        text += e.path().filename().string() + "=" + read_file(e.path().string()) + "\n";
    }
    return text;
}

class RegisterDirectory : public admin_tool_test {
protected:
    void SetUp() override {
        set_quick_login(dir);
        plant(register_image::records(2));
    }
    void TearDown() override {
        chmod(dir.path().c_str(), 0700);
        (void)chown(dir.path().c_str(), geteuid(), static_cast<gid_t>(-1));
    }
    script_result session_run() const { return run_script(dir.path(), "jail\nopen\nk6\nk"); }
    script_result import_run() const {
        return admin({"import", "-"}, field_list() + "\nN1" + std::string(17, ',') + "\n");
    }
};

TEST_F(RegisterDirectory, OneThatEveryUserMayWriteIsRefusedBySessionAndImport) {
    const std::string before = listing_of(dir.path());
    for (mode_t mode : {0777, 01777, 0703}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(dir.path().c_str(), mode), 0);
        char shown[8];
        std::snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(mode));
        const std::string why = "the register directory " + dir.path() +
                                " can be written by every user (mode " + shown +
                                "), so any of them could put files of their own in place of the "
                                "register's; mend it with: chmod o-w " + dir.path() + ".\n";
        script_result session = session_run();
        EXPECT_EQ(exit_status(session), 1);
        EXPECT_EQ(session.out, "");  // not even the login form
        EXPECT_EQ(session.err, "prisoner-record: " + why);
        script_result import = import_run();
        EXPECT_EQ(exit_status(import), 1);
        EXPECT_EQ(import.err, "prisoner-record-admin: " + why);
        // A command that only reads still looks at what is there.
        EXPECT_EQ(exit_status(admin({"check"})), 0);
        EXPECT_EQ(listing_of(dir.path()), before);
    }
}

TEST_F(RegisterDirectory, OneItsGroupMayWriteIsAllowed) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0770), 0);
    script_result session = session_run();
    EXPECT_EQ(exit_status(session), 0) << session.err;
    EXPECT_EQ(session.err, "");
    script_result import = import_run();
    EXPECT_EQ(exit_status(import), 0) << import.err;
}

TEST_F(RegisterDirectory, OneOwnedByAnotherUserIsRefused) {
    struct passwd* other = getpwnam("nobody");
    if (other == nullptr || other->pw_uid == geteuid()) GTEST_SKIP() << "no other user to give it to";
    if (chown(dir.path().c_str(), other->pw_uid, static_cast<gid_t>(-1)) != 0) {
        GTEST_SKIP() << "cannot give the directory away (not root)";
    }
    const std::string before = listing_of(dir.path());
    const std::string runner = user_running_this();
    const std::string neither = geteuid() == 0
                                    ? "not to root, who runs this"
                                    : "neither to " + runner + ", who runs this, nor to root";
    const std::string why = "the register directory " + dir.path() + " belongs to nobody, " +
                            neither +
                            ", so nobody could put files of their own in place of the register's; "
                            "mend it " + (geteuid() == 0 ? "" : "as root ") + "with: chown " +
                            runner + " " + dir.path() + ".\n";
    script_result session = session_run();
    EXPECT_EQ(exit_status(session), 1);
    EXPECT_EQ(session.err, "prisoner-record: " + why);
    script_result import = import_run();
    EXPECT_EQ(exit_status(import), 1);
    EXPECT_EQ(import.err, "prisoner-record-admin: " + why);
    EXPECT_EQ(listing_of(dir.path()), before);
}

// A path with a blank and a quote is quoted in the command that mends it.
TEST_F(RegisterDirectory, MendingCommandQuotesAnAwkwardPath) {
    const std::string odd = dir.file("it's mine");
    std::filesystem::create_directory(odd);
    ASSERT_EQ(chmod(odd.c_str(), 0777), 0);
    script_result session = run_script(odd, "jail\nopen\nk6\nk");
    EXPECT_TRUE(session.err.ends_with("mend it with: chmod o-w '" + dir.path() + "/it'\\''s mine'.\n"))
        << session.err;
    chmod(odd.c_str(), 0700);
}

// The lock is held here, by this test's own process, as any other user's
// process could hold it (`flock -x DIR sleep 60`).
TEST_F(RegisterDirectory, RefusalOfASecondSessionNamesTheLockHolder) {
    const int held = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    // The holder is named by the file it was started as, which the
    // kernel's short name for it may cut.
    std::string command = read_file("/proc/self/cmdline");
    command.resize(command.find('\0'));
    command.erase(0, command.rfind('/') + 1);
    script_result session = session_run();
    close(held);
    EXPECT_EQ(exit_status(session), 1);
    EXPECT_EQ(session.err,
              "prisoner-record: another session is already using the register in this directory; "
              "try again once it has ended.\n"
              "prisoner-record: " + lock_held_by(getpid(), command) + ".\n");
}

// `make run` makes the register directory it starts in, readable and
// writable by its owner only, whatever the umask.
TEST(MakeRun, CreatesTheRegisterDirectoryPrivate) {
    scratch_dir scratch;
    const std::string made = scratch.file("deep/register");
    const mode_t old_mask = umask(0);
    script_result r = run_script(scratch.path(), "",
                                 {"make", "-s", "-C", PRISONER_SOURCE_DIR, "register-directory",
                                  "REGISTER=" + made});
    umask(old_mask);
    ASSERT_EQ(exit_status(r), 0) << r.out << r.err;
    EXPECT_EQ(file_mode(made), 0700);
    // An existing directory is left as it is.
    ASSERT_EQ(chmod(made.c_str(), 0750), 0);
    r = run_script(scratch.path(), "",
                   {"make", "-s", "-C", PRISONER_SOURCE_DIR, "register-directory", "REGISTER=" + made});
    EXPECT_EQ(exit_status(r), 0) << r.err;
    EXPECT_EQ(file_mode(made), 0750);
}

}  // namespace
