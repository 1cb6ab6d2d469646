// The admin tool's command line: -C, usage errors, help and version, and
// a register that cannot be read, the same for every command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "admin_tool.hpp"
#include "register_image.hpp"
#include "storage.hpp"

namespace {

using namespace register_image;

class Admin : public admin_tool_test {
protected:
    // Backups go into a directory of their own: never into a register's.
    Admin() { mkdir(dir.file("copies").c_str(), 0700); }
};

// A usage error: status 2, nothing on standard output, and one line on
// standard error pointing at the help.
void expect_usage_error(const script_result& r) {
    EXPECT_EQ(exit_status(r), 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("prisoner-record-admin: ")) << r.err;
    EXPECT_NE(r.err.find("--help'."), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(Admin, EveryCommandReportsAMissingOrUnreadableRegister) {
    for (auto args : std::vector<std::vector<std::string>>{
             {"check"}, {"find", "x"}, {"backup", "copies/copy"}}) {
        SCOPED_TRACE(args[0]);
        auto r = admin(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "prisoner-record-admin: cannot open filename: No such file or directory.\n");
        EXPECT_EQ(exit_status(r), 1);
        EXPECT_FALSE(file_exists(dir.file("copies/copy")));
    }
    // A directory, and a FIFO that would hold a blocking open.
    for (int (*make)(const char*, mode_t) : {mkdir, mkfifo}) {
        ASSERT_EQ(make(dir.file(records_file_name).c_str(), 0700), 0);
        auto r = admin({"check"});
        EXPECT_EQ(r.err, "prisoner-record-admin: filename is not a regular file.\n");
        EXPECT_EQ(exit_status(r), 1);
        ASSERT_EQ(::remove(dir.file(records_file_name).c_str()), 0);
    }
}

TEST_F(Admin, DashCWorksInTheRegisterDirectoryForEveryPath) {
    scratch_dir elsewhere;
    plant(records(2));
    auto r = run_script(elsewhere.path(), "",
                        {PRISONER_ADMIN_BIN, "-C", dir.path(), "backup", "copies/copy"});
    EXPECT_EQ(exit_status(r), 0) << r.err;
    EXPECT_EQ(read_file(dir.file("copies/copy")), records(2));
    EXPECT_FALSE(file_exists(elsewhere.file("copies/copy")));

    auto checked = run_script(elsewhere.path(), "", {PRISONER_ADMIN_BIN, "-C", dir.path(), "check"});
    EXPECT_EQ(checked.out, "2 records, 0 problems\n");

    auto missing = run_script(elsewhere.path(), "",
                              {PRISONER_ADMIN_BIN, "-C", dir.file("none"), "check"});
    EXPECT_EQ(exit_status(missing), 1);
    EXPECT_EQ(missing.err, "prisoner-record-admin: cannot work in " + dir.file("none") +
                               ": No such file or directory.\n");
}

TEST_F(Admin, UsageErrorsGiveStatus2AndOneLinePointingAtHelp) {
    plant(records(1));
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"--frobnicate", "check"},
        {"check", "extra"},
        {"check", "--field", "pri_name"},
        {"find"},
        {"find", "a", "b"},
        {"find", "--field", "pri_nom", "a"},
        {"find", "--format", "xml", "a"},
        {"find", "--format"},
        {"backup"},
        {"backup", "a", "b"},
        {"-C"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        expect_usage_error(admin(args));
    }
    auto unknown = admin({"frobnicate"});
    EXPECT_EQ(unknown.err,
              "prisoner-record-admin: unknown command 'frobnicate'; see 'prisoner-record-admin "
              "--help'.\n");
    auto field = admin({"find", "--field", "pri_nom", "a"});
    EXPECT_NE(field.err.find("see 'prisoner-record-admin find --help'"), std::string::npos);
}

TEST_F(Admin, HelpAndVersionGoToStandardOutput) {
    auto help = admin({"--help"});
    EXPECT_EQ(exit_status(help), 0);
    for (std::string_view command : {"check", "find", "backup", "restore", "diff", "-C DIR", "--version"}) {
        EXPECT_NE(help.out.find(command), std::string::npos) << command;
    }
    for (std::string_view command : {"check", "find", "backup", "restore", "diff"}) {
        auto r = admin({std::string(command), "--help"});
        EXPECT_EQ(exit_status(r), 0);
        EXPECT_NE(r.out.find("Usage: prisoner-record-admin " + std::string(command)),
                  std::string::npos)
            << r.out;
    }
    auto version = admin({"--version"});
    EXPECT_EQ(version.out, "prisoner-record-admin 1.0.0\n");
    EXPECT_EQ(exit_status(version), 0);
}

class Exchange : public admin_tool_test {};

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
    const std::string before = stored();
    for (const auto& args : all) {
        SCOPED_TRACE(testing::PrintToString(args));
        auto r = admin(args);
        expect_usage_error(r);
        EXPECT_NE(r.err.find("; see 'prisoner-record-admin " + args[0] + " --help'.\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << "a password is never repeated: " << r.err;
    }
    EXPECT_EQ(stored(), before);
    EXPECT_FALSE(file_exists(dir.file("t.db")));
}

}  // namespace
