// The history read and pruned through the built admin tool, on a history
// recorded step by step beforehand: log's times in the local time zone
// (a fixed TZ) and in UTC, --id in another letter case, the fields of
// added and removed records, on a terminal and through a pipe; history
// prune keeping the register as of its TIME and after byte for byte,
// refusing what came before, and the watcher going on after it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "person_records.hpp"
#include "record.hpp"
#include "recorded_history.hpp"

namespace {

using register_image::stored_record;

class History : public admin_tool_test {
protected:
    void SetUp() override {
        dir.enter();
        steps = record_history({person("A1", "Ann", "30") + person("B2", "Bob"),
                                person("A1", "Ann", "31") + person("B2", "Bob"),
                                person("A1", "Ann", "31") + person("C3", "Cy", "", "fraud"),
                                person("A1", "Ann", "31") + person("C3", "Cy", "", "fraud") + person("D4", "Di")});
        ASSERT_EQ(steps.size(), 4u);
    }

    // The tool run with TZ set: the local time zone of the run.
    script_result in_zone(const std::string& tz, std::vector<std::string> args) const {
        args.insert(args.begin(), {"env", "TZ=" + tz, PRISONER_ADMIN_BIN});
        return run_script(dir.path(), "", args);
    }

    // The register as of TIME, rebuilt by restore --as-of into a directory
    // of its own: its bytes, or "" when it is refused.
    std::string restored_as_of(const std::string& time) const {
        scratch_dir other;  // a copy of the register directory: the same register
        write_file(other.file("identity"), read_file(dir.file("identity")));
        auto r = admin_in(other.path(), {"restore", "--as-of", time, "--history", dir.file("history.db")});
        return exit_status(r) == 0 ? read_file(other.file("filename")) : "";
    }

    std::vector<recorded_step> steps;
};

// "2026-12-21 20:00:05 +0530" for UTC plus five and a half hours.
std::string in_india(micro_time t) {
    const std::time_t local = static_cast<std::time_t>(t / 1000000) + 5 * 3600 + 1800;
    std::tm parts{};
    gmtime_r(&local, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0530", &parts);
    return text;
}

TEST_F(History, LogShowsLocalTimesWithTheirOffsetAndUtcOnlyWhenAsked) {
    const std::string zone = "IST-5:30";  // a POSIX zone: no time zone database needed
    auto local = in_zone(zone, {"log", "--brief"});
    ASSERT_EQ(exit_status(local), 0) << local.err;
    for (const recorded_step& step : steps) {
        const std::string heading = "step " + std::to_string(step.number) + "  " + in_india(step.time);
        EXPECT_NE(local.out.find(heading), std::string::npos) << heading << " in\n" << local.out;
    }
    auto utc = in_zone(zone, {"log", "--brief", "--utc"});
    EXPECT_NE(utc.out.find("step 2  " + utc_text(steps[1].time) + "  author unknown\n"), std::string::npos) << utc.out;
    // For machines, UTC as always.
    auto jsonl = in_zone(zone, {"log", "--format", "jsonl"});
    EXPECT_NE(jsonl.out.find("\"time\":\"" + steps[1].time_text() + "\""), std::string::npos) << jsonl.out;
    EXPECT_EQ(exit_status(admin({"log", "--format", "csv", "--utc"})), 2);
}

TEST_F(History, LogIdIgnoresLetterCaseAndSaysWhenNoStepHoldsIt) {
    auto ann = admin({"log", "--id", "a1", "--brief", "--utc"});
    ASSERT_EQ(exit_status(ann), 0) << ann.err;
    EXPECT_EQ(ann.out, "step 2  " + utc_text(steps[1].time) + "  author unknown\n~ A1\n  pri_age: 30 \u2192 31\n\n"
                       "step 1  " + utc_text(steps[0].time) +
                           "  author unknown  the register as the watcher first found it: 2 records\n+ A1\n");
    auto nobody = admin({"log", "--id", "Z9"});
    EXPECT_EQ(exit_status(nobody), 1);
    EXPECT_EQ(nobody.out, "");
    EXPECT_EQ(nobody.err, "prisoner-record-admin: no step holds the ID \"Z9\".\n");
}

// A person's eighteen field lines as log shows them, blank fields with
// nothing after their name.
std::string field_lines(const std::string& id, const std::string& name, const std::string& crime = "") {
    std::string lines;
    for (const stored_field& f : record_fields) {
        const std::string value = f.name == "pri_id" ? id : f.name == "pri_name" ? name : f.name == "pri_crime" ? crime : "";
        lines += "  " + std::string(f.name) + ":" + (value.empty() ? "" : " " + value) + "\n";
    }
    return lines;
}

TEST_F(History, LogShowsEveryFieldOfAnAddedOrARemovedRecord) {
    const std::string span[] = {"--since", steps[2].time_text(), "--until", steps[2].time_text()};
    auto step3 = admin({"log", span[0], span[1], span[2], span[3], "--utc"});
    ASSERT_EQ(exit_status(step3), 0) << step3.err;
    EXPECT_EQ(step3.out, "step 3  " + utc_text(steps[2].time) + "  author unknown\n+ C3\n" + field_lines("C3", "Cy", "fraud") +
                             "- B2\n" + field_lines("B2", "Bob"));
    auto brief = admin({"log", span[0], span[1], span[2], span[3], "--utc", "--brief"});
    EXPECT_EQ(brief.out, "step 3  " + utc_text(steps[2].time) + "  author unknown\n+ C3\n- B2\n");
}

// On a terminal each line is cut to its width and stored text shown
// safely; through a pipe, the bytes as stored.
TEST_F(History, LogOnATerminalCutsEachLineAndShowsStoredTextSafely) {
    const std::string hostile = "Ann \x1b[2J" + std::string(20, 'n');
    // Each BEL shown as ^G: the crime's line is 13 + 78 columns long.
    auto more = record_history({steps.back().bytes + person("E5", hostile, "", std::string(39, '\a'))});
    ASSERT_EQ(more.size(), 1u);
    pty_session program(dir.path(), {PRISONER_ADMIN_BIN, "log", "--since", more[0].time_text()});
    ASSERT_EQ(program.wait_exit(), 0);
    const std::string screen = program.screen();
    EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
    EXPECT_NE(screen.find("  pri_name: Ann ^[[2J"), std::string::npos) << screen;
    std::string cut = "  pri_crime: ";
    while (cut.size() < 80) cut += cut.size() % 2 ? "^" : "G";
    EXPECT_NE(screen.find(cut + "\n"), std::string::npos) << screen;
    auto piped = admin({"log", "--since", more[0].time_text()});
    EXPECT_NE(piped.out.find("  pri_name: " + hostile + "\n"), std::string::npos);
    EXPECT_NE(piped.out.find("  pri_crime: " + std::string(39, '\a') + "\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// history prune

TEST_F(History, PruneKeepsTheRegisterAsOfItsTimeAndAfterAndRefusesWhatCameBefore) {
    std::vector<std::string> before;
    for (const recorded_step& step : steps) before.push_back(restored_as_of(step.time_text()));
    ASSERT_EQ(before[1], steps[1].bytes);

    // TIME falls after step 2: the register then is step 2's.
    const std::string time = utc_text_to_the_microsecond(steps[1].time + 1);
    auto pruned = admin({"history", "prune", "--before", time});
    ASSERT_EQ(exit_status(pruned), 0) << pruned.err;
    EXPECT_NE(pruned.err.find("removed 1 step and 1 state of a record before " + time + " from history.db; it starts "
                              "at step 2, the register as of " + time + " (2 records).\n"),
              std::string::npos)
        << pruned.err;
    EXPECT_NE(pruned.err.find("folded the write-ahead log back into history.db: "), std::string::npos) << pruned.err;
    EXPECT_FALSE(file_exists(dir.file("history.db-wal")) && !read_file(dir.file("history.db-wal")).empty());

    EXPECT_EQ(restored_as_of(time), steps[1].bytes);
    EXPECT_EQ(restored_as_of(steps[2].time_text()), before[2]);
    EXPECT_EQ(restored_as_of(steps[3].time_text()), before[3]);
    auto earlier = admin({"export", "--as-of", steps[1].time_text()});
    EXPECT_EQ(exit_status(earlier), 1);
    EXPECT_NE(earlier.err.find("history.db begins at " + utc_text(steps[1].time + 1) + " (step 2): nothing is recorded"),
              std::string::npos)
        << earlier.err;

    // The log starts there too, its first step the whole register then.
    auto log = admin({"log", "--brief", "--utc"});
    EXPECT_TRUE(log.out.ends_with("step 2  " + utc_text(steps[1].time + 1) +
                                  "  author unknown  the register as it stood then, the steps before it pruned: 2 "
                                  "records\n"))
        << log.out;
    auto first = admin({"log", "--format", "jsonl", "--until", time});
    EXPECT_EQ(lines_in(first.out), 2);
    EXPECT_NE(first.out.find("\"step\":2,\"time\":\"" + utc_text_to_the_microsecond(steps[1].time + 1) +
                             "\",\"step_kind\":\"first\",\"author\":\"unknown\",\"change\":\"added\",\"pri_id\":\"B2\","
                             "\"record\":2,"),
              std::string::npos)
        << first.out;
    auto nothing = admin({"log", "--until", steps[1].time_text()});
    EXPECT_EQ(exit_status(nothing), 1);
    EXPECT_NE(nothing.err.find("history.db starts at "), std::string::npos) << nothing.err;

    // The watcher goes on from it.
    auto next = record_history({steps[3].bytes + person("F6", "Flo")});
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].number, 5u);
    EXPECT_EQ(restored_as_of(next[0].time_text()), steps[3].bytes + person("F6", "Flo"));
    EXPECT_EQ(restored_as_of(steps[3].time_text()), before[3]);

    // Once more to the same TIME: nothing before it left.
    auto again = admin({"history", "prune", "--before", time, "--compact"});
    EXPECT_EQ(exit_status(again), 0) << again.err;
    EXPECT_NE(again.err.find("holds no step before " + time + " but the first; nothing was pruned"), std::string::npos)
        << again.err;
}

TEST_F(History, PruneCompactsAndIsRefusedBesideAWatcherOrForAFutureTime) {
    auto compacted = admin({"history", "prune", "--before", steps[3].time_text(), "--compact"});
    ASSERT_EQ(exit_status(compacted), 0) << compacted.err;
    EXPECT_NE(compacted.err.find("removed 2 steps and 2 states of records before"), std::string::npos) << compacted.err;
    EXPECT_NE(compacted.err.find("compacted history.db: "), std::string::npos) << compacted.err;
    EXPECT_EQ(restored_as_of(steps[3].time_text()), steps[3].bytes);

    auto recording = history::open_for_recording(history_file_name, this_registers_identity(), [](std::string_view) {});
    ASSERT_TRUE(recording) << recording.why().sentence;
    const std::string held = read_file(dir.file("history.db"));
    auto beside = admin({"history", "prune", "--before", steps[3].time_text()});
    EXPECT_EQ(exit_status(beside), 1);
    EXPECT_EQ(beside.err, "prisoner-record-admin: a watcher is recording into history.db; stop it while the history "
                          "is pruned (started again, it records what changed meanwhile).\n");
    EXPECT_EQ(read_file(dir.file("history.db")), held);

    const struct {
        std::vector<std::string> args;
        std::string said;
    } usage[] = {
        {{"history", "prune", "--before", "2999-01-01"}, "--before 2999-01-01 is later than now"},
        {{"history", "prune", "--before", "soon"}, "the time \"soon\" is not one ISO 8601 gives"},
        {{"history", "prune"}, "--before is required"},
        {{"history"}, "a command is needed"},
    };
    for (const auto& u : usage) {
        SCOPED_TRACE(testing::PrintToString(u.args));
        auto r = admin(u.args);
        EXPECT_EQ(exit_status(r), 2);
        EXPECT_NE(r.err.find(u.said), std::string::npos) << r.err;
    }
}

}  // namespace
