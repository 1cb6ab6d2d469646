// The admin tool's command line: -C, usage errors, help and version, and
// a register that cannot be read, the same for every command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>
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
// standard error pointing at the help, in the tool's own style (lower case,
// the parser's capitalised sentences restyled).
void expect_usage_error(const script_result& r) {
    EXPECT_EQ(exit_status(r), 2);
    EXPECT_EQ(r.out, "");
    const std::string prefix = "prisoner-record-admin: ";
    ASSERT_TRUE(r.err.starts_with(prefix)) << r.err;
    EXPECT_NE(r.err.find("--help'."), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    const char first = r.err[prefix.size()], second = r.err[prefix.size() + 1];
    EXPECT_FALSE(std::isupper(static_cast<unsigned char>(first)) && std::islower(static_cast<unsigned char>(second)))
        << "a capitalised sentence: " << r.err;
}

TEST_F(Admin, EveryCommandSaysTheSameWhenThereIsNoRegister) {
    const std::vector<std::vector<std::string>> commands = {
        {"check"}, {"find", "x"}, {"backup", "copies/copy"}, {"export"}, {"export", "-o", "out.csv"}, {"watch"}};
    const std::string in_dir = " in " + dir.path();
    auto each_command_says = [&](const std::string& sentence, bool import_too) {
        auto all = commands;
        if (import_too) all.push_back({"import", "-"});
        for (const auto& args : all) {
            SCOPED_TRACE(testing::PrintToString(args));
            auto r = admin(args, field_list() + "\n");
            EXPECT_EQ(r.out, "");
            // import says what became of its rows too.
            const std::string rows = args[0] == "import" ? "; nothing was imported" : "";
            EXPECT_EQ(r.err, "prisoner-record-admin: " + sentence + rows + ".\n");
            EXPECT_EQ(exit_status(r), args[0] == "find" ? 2 : 1);
            EXPECT_FALSE(file_exists(dir.file("copies/copy")));
            EXPECT_FALSE(file_exists(dir.file("out.csv")));
            EXPECT_FALSE(file_exists(dir.file("history.db")));
        }
    };
    // import starts a register where there is none.
    each_command_says("no register" + in_dir + " (no file named filename there)", false);

    write_file(dir.file("real"), records(1));
    const std::string link = "filename" + in_dir + " is a symbolic link, not a register (a link there is never followed)";
    for (const char* target : {"real", "none"}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(symlink(target, dir.file(records_file_name).c_str()), 0);
        each_command_says(link, true);
        ASSERT_EQ(::remove(dir.file(records_file_name).c_str()), 0);
    }
    // A directory, and a FIFO that would hold a blocking open.
    struct {
        int (*make)(const char*, mode_t);
        const char* what;
    } nodes[] = {{mkdir, "a directory"}, {mkfifo, "a FIFO"}};
    for (const auto& node : nodes) {
        ASSERT_EQ(node.make(dir.file(records_file_name).c_str(), 0700), 0);
        each_command_says("filename" + in_dir + " is " + node.what + ", not a register", true);
        ASSERT_EQ(::remove(dir.file(records_file_name).c_str()), 0);
    }

    // -C names the directory as given.
    scratch_dir elsewhere;
    auto r = run_script(elsewhere.path(), "", {PRISONER_ADMIN_BIN, "-C", "..", "check"});
    EXPECT_EQ(r.err, "prisoner-record-admin: no register in .. (no file named filename there).\n");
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
    // The parser's errors in the tool's words.
    const struct {
        std::vector<std::string> args;
        std::string sentence;  // and where to read more
    } worded[] = {
        {{"frobnicate"}, "unknown command 'frobnicate'; see 'prisoner-record-admin --help'"},
        {{"--bogus"}, "unknown option '--bogus'; see 'prisoner-record-admin --help'"},
        {{"check", "--bogus"}, "unknown option '--bogus'; see 'prisoner-record-admin check --help'"},
        {{"find", "a", "b"}, "unexpected argument 'b'; see 'prisoner-record-admin find --help'"},
        {{"find", "--format", "xml", "a"}, "--format takes table or csv, not 'xml'; see 'prisoner-record-admin find --help'"},
        {{"export", "--format"}, "--format needs a value; see 'prisoner-record-admin export --help'"},
        {{"-C"}, "-C needs a value; see 'prisoner-record-admin --help'"},
        // Counts: the parser's own range (0 to some 300 digits) never shown.
        {{"backup", "--into", "copies", "--keep", "0"},
         "--keep takes a whole number from 1, not '0'; see 'prisoner-record-admin backup --help'"},
        {{"restore", "--keep", "-1", "b"}, "--keep takes a whole number from 1, not '-1'; see 'prisoner-record-admin restore --help'"},
        {{"report", "counts", "--by", "pri_age", "--top", "abc"},
         "--top takes a whole number from 1, not 'abc'; see 'prisoner-record-admin report counts --help'"},
        {{"report", "counts", "--by", "pri_age", "--top", "2.5"},
         "--top takes a whole number from 1, not '2.5'; see 'prisoner-record-admin report counts --help'"},
        {{"report", "counts", "--by", "pri_age", "--top", "99999999999"},
         "--top takes a whole number from 1 to 4294967295, not '99999999999'; see 'prisoner-record-admin report "
         "counts --help'"},
        {{}, "a command is needed (check, find, backup, restore, diff, export, import, report, sync, watch, log or history); see 'prisoner-record-admin --help'"},
    };
    for (const auto& c : worded) {
        EXPECT_EQ(admin(c.args).err, "prisoner-record-admin: " + c.sentence + ".\n");
    }
    auto field = admin({"find", "--field", "pri_nom", "a"});
    EXPECT_TRUE(field.err.starts_with("prisoner-record-admin: --field takes pri_id, pri_name, ")) << field.err;
    EXPECT_NE(field.err.find(" or pri_emergence, not 'pri_nom'; see 'prisoner-record-admin find --help'"),
              std::string::npos)
        << field.err;
}

// A value typed at great length is echoed cut: its first 60 characters
// and "...", the rest of the sentence whole.
TEST_F(Admin, ALongValueIsEchoedCutInEveryMessage) {
    plant(records(1));
    const std::string long_value = "2026-" + std::string(100000, '1');
    const std::string echo = long_value.substr(0, 60) + "...";
    const struct {
        std::vector<std::string> args;
        std::string says;  // with the echo where ECHO stands
    } cases[] = {
        {{"log", "--since", long_value}, "the time \"ECHO\" is not one ISO 8601 gives"},
        {{"export", "--as-of", long_value}, "the time \"ECHO\" is not one ISO 8601 gives"},
        {{"report", "releases", "--today", long_value}, "--today \"ECHO\" is not a date"},
        {{"export", "--encoding", long_value}, "iconv knows no encoding \"ECHO\""},
        {{"export", "--format", "postgresql", "--to", "dbname=x", "--table", long_value}, "the table name \"ECHO\" is not a plain identifier"},
        {{"sync", "--to", "dbname=x", "--site", long_value}, "the site name \"ECHO\" is not one"},
        {{long_value}, "unknown command 'ECHO'"},
        {{"check", "--date-order", long_value}, "--date-order takes dmy or mdy, not 'ECHO'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        auto r = admin(c.args);
        std::string says = c.says;
        says.replace(says.find("ECHO"), 4, echo);
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err.substr(0, 300);
        EXPECT_LT(r.err.size(), 400u);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    }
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

// Every help the tool prints (its own, each command's, each report's), read
// for what its own style rules out.
TEST_F(Admin, EveryHelpKeepsToTheToolsStyle) {
    std::vector<std::vector<std::string>> helps = {{"--help"}};
    for (const char* command : {"check", "find", "backup", "restore", "diff", "export", "import", "report", "sync",
                                "watch", "log", "history"}) {
        helps.push_back({command, "--help"});
    }
    helps.push_back({"history", "prune", "--help"});
    for (const char* kind : {"releases", "overdue", "counts", "summary"}) helps.push_back({"report", kind, "--help"});
    const struct {
        const char* why;
        std::regex pattern;
    } ruled_out[] = {
        {"a capital after a colon within a sentence", std::regex(": [A-Z][a-z]")},
        {"a validator's name where the option's text says what it takes",
         std::regex("\\b(POSITIVE|NONNEGATIVE|UINT|INT|FLOAT|TEXT:)\\b")},
        {"the way to a command's help in a help that lists no command", std::regex("COMMAND --help|KIND --help")},
        {"the spreadsheet's CSV said to be no way back (import --spreadsheet reads it)",
         std::regex("not for importing back")},
    };
    for (const auto& args : helps) {
        SCOPED_TRACE(testing::PrintToString(args));
        auto help = admin(args);
        ASSERT_EQ(exit_status(help), 0);
        const bool lists_commands = help.out.find("\nSubcommands:\n") != std::string::npos;
        for (const auto& rule : ruled_out) {
            if (lists_commands && std::string_view(rule.why).starts_with("the way to")) continue;
            std::smatch found;
            EXPECT_FALSE(std::regex_search(help.out, found, rule.pattern))
                << rule.why << ": '" << found.str() << "' in\n" << help.out;
        }
    }
}

// - for the file a command writes is standard output, as - for the file
// import reads is standard input.
TEST_F(Admin, DashIsStandardOutputForEveryCommandThatWritesAFile) {
    plant(awkward_register(3));
    for (const char* format : {"csv", "jsonl"}) {
        SCOPED_TRACE(format);
        auto plain = admin({"export", "--format", format});
        auto dash = admin({"export", "--format", format, "-o", "-"});
        EXPECT_EQ(exit_status(dash), 0) << dash.err;
        EXPECT_EQ(dash.out, plain.out);
        EXPECT_EQ(dash.err, "prisoner-record-admin: exported 3 records to standard output.\n");
    }
    auto backup = admin({"backup", "-"});
    EXPECT_EQ(exit_status(backup), 0) << backup.err;
    EXPECT_EQ(backup.out, stored());
    EXPECT_EQ(backup.err, "prisoner-record-admin: copied 3 records to standard output.\n");
    EXPECT_FALSE(file_exists(dir.file("-")));
    // A terminal never gets the register's bytes.
    pty_session terminal(dir.path(), admin_command({"backup", "-"}));
    EXPECT_EQ(WEXITSTATUS(terminal.wait_exit()), 1);
    EXPECT_EQ(terminal.screen().find("ID0"), std::string::npos) << terminal.screen();
}

// A directory given as the file to write is refused, named once.
TEST_F(Admin, ADirectoryGivenAsTheFileToWriteIsNamedOnce) {
    plant(records(2));
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0700), 0);
    for (auto args : std::vector<std::vector<std::string>>{
             {"backup", "out"}, {"export", "-o", "out"}, {"export", "--force", "-o", "out"},
             {"export", "--format", "sqlite", "--force", "-o", "out"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        auto r = admin(args);
        EXPECT_EQ(exit_status(r), 1);
        // backup names the option that writes into a directory.
        EXPECT_EQ(r.err, args[0] == "backup"
                             ? "prisoner-record-admin: out is a directory; backup --into out writes a dated copy into it.\n"
                             : "prisoner-record-admin: out is a directory.\n");
    }
    EXPECT_EQ(run_script(dir.path(), "", {"/bin/ls", "-A", "out"}).out, "");
}

class Exchange : public admin_tool_test {};

// Every spelling of a password libpq would take, also an empty one after a
// real one (the last wins) and one inside a database name that is itself a
// connection string: refused, naming the keyword; a string libpq cannot
// read is refused too; neither message repeats the string.
TEST_F(Exchange, APasswordInTheConnectionStringIsRefusedAndNeverRepeated) {
    plant(records(1));
    const struct {
        std::string conninfo;
        std::string why;  // the sentence's start after "--to "
    } cases[] = {
        {"host=/tmp password=S3cret", "holds a password (password)"},
        {"host=/tmp password=S3cret password=", "holds a password (password)"},
        {"host=/tmp password=''", "holds a password (password)"},
        {"postgresql://u:S3cret@localhost/db", "holds a password (password)"},
        {"postgresql:///db?host=/tmp&password=S3cret", "holds a password (password)"},
        {"postgresql:///db?host=/tmp&password=S3cret&password=", "holds a password (password)"},
        {"host=/tmp sslpassword=S3cret", "holds a password (sslpassword)"},
        {"postgresql://u@localhost/db?sslpassword=S3cret", "holds a password (sslpassword)"},
        {"dbname=postgresql://u:S3cret@localhost/db", "holds a password (password)"},
        {"dbname='host=/tmp password=S3cret'", "holds a password (password)"},
        {"POSTGRESQL://u:S3cret@/db?host=/tmp", "is not a connection string or URI that libpq can read"},
        {"postgresql://u:S3cret@[::1/db", "is not a connection string or URI that libpq can read"},
        {"host=/tmp S3cret", "is not a connection string or URI that libpq can read"},
        {"postgresql://u@localhost/db?pass%77ord=S3cret", "holds a password (password)"},
    };
    for (const auto& c : cases) {
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"export", "--format", "postgresql"}, {"sync", "--site", "north"},
              {"watch", "--site", "north"}}) {
            SCOPED_TRACE(c.conninfo + " for " + command[0]);
            std::vector<std::string> args = command;
            args.insert(args.end(), {"--to", c.conninfo});
            auto r = admin(args);
            expect_usage_error(r);
            EXPECT_TRUE(r.err.starts_with("prisoner-record-admin: --to " + c.why)) << r.err;
            EXPECT_EQ(r.err.find("S3cret"), std::string::npos) << "the password was repeated: " << r.err;
        }
    }
}

TEST_F(Exchange, AnEmptyTableNameIsRefusedNotTakenForTheDefault) {
    plant(records(1));
    auto r = admin({"export", "--format", "sqlite", "-o", "t.db", "--table", ""});
    EXPECT_EQ(r.err, "prisoner-record-admin: --table needs a name; leave it out for the default table, prisoners; "
                     "see 'prisoner-record-admin export --help'.\n");
    EXPECT_EQ(exit_status(r), 2);
    EXPECT_FALSE(file_exists(dir.file("t.db")));
}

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
        {"export", "--format", "sqlite", "-o", "-"},
        {"export", "--site", "north"},
        {"export", "--format", "jsonl", "--site", "north"},
        {"export", "--format", "postgresql", "--to", "host=/tmp", "--site", ""},
        {"export", "--format", "postgresql", "--to", "host=/tmp", "--replace-site"},
        {"sync", "--site", "north"},
        {"sync", "--to", "host=/tmp"},
        {"sync", "--to", "host=/tmp password=secret", "--site", "north"},
        {"sync", "--to", "host=/tmp", "--site", "north", "--encoding", "no-such-encoding"},
        {"watch", "--site", "north"},
        {"watch", "--table", "other"},
        {"watch", "--encoding", "cp1252"},
        {"watch", "--replace-site"},
        {"watch", "--to", "host=/tmp"},
        {"watch", "--to", "host=/tmp", "--site", "north", "--encoding", "no-such-encoding"},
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
    // A site's name is spliced into no SQL, but it names the sync's files.
    const std::vector<std::string> bad_sites = {"a b", "a/b", "", std::string(64, 'a'), "caf\xc3\xa9", "x'y"};
    std::vector<std::vector<std::string>> all = cases;
    for (const std::string& table : bad_tables) all.push_back({"export", "--format", "sqlite", "-o", "t.db", "--table", table});
    for (const std::string command : {"sync", "watch"}) {
        for (const std::string& table : bad_tables) {
            if (!table.starts_with("sqlite_")) all.push_back({command, "--to", "host=/tmp", "--site", "north", "--table", table});
        }
        for (const std::string& site : bad_sites) all.push_back({command, "--to", "host=/tmp", "--site", site});
    }
    const std::string before = stored();
    for (const auto& args : all) {
        SCOPED_TRACE(testing::PrintToString(args));
        auto r = admin(args);
        expect_usage_error(r);
        EXPECT_EQ(r.err.find("\"prisoners\""), std::string::npos) << "an empty name is not the default's: " << r.err;
        EXPECT_NE(r.err.find("; see 'prisoner-record-admin " + args[0] + " --help'.\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << "a password is never repeated: " << r.err;
    }
    EXPECT_EQ(stored(), before);
    EXPECT_FALSE(file_exists(dir.file("t.db")));
}

}  // namespace
