// The progress line of long work, through the built admin tool: on a
// terminal it is drawn (at once here: PRISONER_ADMIN_PROGRESS_AFTER=0),
// and erased before the work's last message; through a pipe nothing of it
// is written. Every long operation the tool has, but sync's (the sites'
// tests need a server; it draws through the same meter).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "person_records.hpp"
#include "recorded_history.hpp"

namespace {

using register_image::records;

constexpr int count = 3000;

class Progress : public admin_tool_test {
protected:
    void SetUp() override {
        dir.enter();
        steps = record_history({records(count), records(count) + person("Z1", "Zoe"),
                                records(count) + person("Z1", "Zoe") + person("Z2", "Zed")});
        ASSERT_EQ(steps.size(), 3u);
        write_file(dir.file("backup"), records(count, "B"));
    }
    void plant_new_rows() const { write_file(elsewhere.file("filename"), records(count, "N")); }

    std::vector<recorded_step> steps;
    scratch_dir elsewhere;
};

// Where the line was drawn last, it is erased before anything else is
// written on that line.
void expect_drawn_then_erased(const std::string& raw, const std::string& what) {
    const std::size_t drawn = raw.rfind("\r" + what + ": ");
    ASSERT_NE(drawn, std::string::npos) << "no line of " << what << " in\n" << raw;
    const std::size_t erased = raw.find("\r\x1b[K", drawn + 1);
    ASSERT_NE(erased, std::string::npos) << what << " is not erased in\n" << raw;
    EXPECT_EQ(raw.find('\n', drawn), raw.find('\n', erased)) << "a line written over the progress in\n" << raw;
}

TEST_F(Progress, EveryLongOperationDrawsItsLineOnATerminalAndNothingThroughAPipe) {
    plant_new_rows();
    write_file(dir.file("new.csv"), admin_in(elsewhere.path(), {"export"}).out);
    const struct {
        std::vector<std::string> args;
        std::string what;  // the line's start
    } cases[] = {
        {{"export", "-o", "out.csv"}, "export"},
        {{"export", "--format", "jsonl", "-o", "out.jsonl", "--force"}, "export"},
        {{"export", "--format", "sqlite", "-o", "out.db"}, "export"},
        {{"import", "new.csv"}, "import: writing the register"},
        {{"import", "--update", "new.csv"}, "import: reading new.csv"},
        {{"restore", "backup"}, "restore: checking and copying backup"},
        {{"restore", "--as-of", steps[0].time_text()}, "rebuilding the register as of " + steps[0].time_text()},
        {{"diff", "backup"}, "diff"},
        {{"report", "summary", "-o", "summary.txt"}, "report"},
        {{"history", "prune", "--before", steps[2].time_text()}, "history prune: the register as of " + steps[2].time_text()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> argv = {"env", "PRISONER_ADMIN_PROGRESS_AFTER=0", PRISONER_ADMIN_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        for (const bool terminal : {true, false}) {
            plant(records(count));
            if (terminal) {
                pty_session program(dir.path(), argv);
                const int status = program.wait_exit();
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << program.screen();
                expect_drawn_then_erased(program.raw(), c.what);
            } else {
                // Through a pipe, even told to draw at once.
                auto r = run_script(dir.path(), "", argv);
                EXPECT_LE(exit_status(r), 1) << r.err;
                EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
                EXPECT_EQ(r.err.find(c.what + ": "), std::string::npos) << r.err;
            }
            for (const char* made : {"out.csv", "out.jsonl", "out.db", "summary.txt"}) unlink(dir.file(made).c_str());
        }
    }
}

// The watcher's first step, drawn as it records the whole register.
TEST_F(Progress, TheWatchersFirstRunDrawsItsLine) {
    unlink(dir.file("history.db").c_str());
    plant(records(count));
    pty_session program(dir.path(), {"env", "PRISONER_ADMIN_PROGRESS_AFTER=0", PRISONER_ADMIN_BIN, "watch"});
    program.wait_for_text("watching filename");
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(), 0);
    expect_drawn_then_erased(program.raw(), "watch: recording the records");
}

}  // namespace
