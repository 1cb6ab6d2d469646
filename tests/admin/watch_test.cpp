// The history end to end, through the built admin tool: the watcher beside
// a logged-in session that adds, edits, deletes and adds the same ID
// again, the log of exactly those steps, the register rebuilt as of each
// step equal to a backup taken then; the watcher killed between changes
// and started again; --as-of on find, diff and restore, and restore --id;
// each step's author (two operators' sessions and an import, a killed
// session's mark, a watcher behind) and a history of the form before
// authors; a register removed while watched; a history another register's
// commands refuse; and the histories the watcher refuses.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "author_mark.hpp"
#include "person_records.hpp"
#include "register_session.hpp"
#include "waiting.hpp"

namespace {

using namespace std::chrono_literals;
using register_image::added_fields;
using register_image::record_bytes;
using register_image::records;

// The steps a history holds, from the log's JSON Lines: each step's time to
// the microsecond.
std::map<int, std::string> step_times(const std::string& dir) {
    std::map<int, std::string> times;
    const auto r = admin_in(dir, {"log", "--format", "jsonl"});
    static const std::regex step("\\{\"step\":([0-9]+),\"time\":\"([^\"]+)\"");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), step), end; it != end; ++it) {
        times[std::stoi((*it)[1])] = (*it)[2];
    }
    return times;
}

// The log's text, one line for each record added or removed, with each
// step's time (in UTC) put as <time>.
std::string log_without_times(const std::string& dir, std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"log", "--utc", "--brief"});
    const auto r = admin_in(dir, options);
    EXPECT_EQ(exit_status(r), 0) << r.err;
    return std::regex_replace(r.out, std::regex("  20[0-9-]{8}T[0-9:]{8}Z"), "  <time>");
}

// A new register in one step, as a deletion writes it, by no session.
void replace_register(const std::string& dir, const std::string& bytes) {
    write_file(dir + "/new register", bytes);
    ASSERT_EQ(rename((dir + "/new register").c_str(), (dir + "/filename").c_str()), 0);
}

// Runs `sql` on the SQLite database of a history (its watcher stopped,
// every step in the file itself), as an older form or damage would leave it.
void run_sql(const std::string& history, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(history.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// The watcher, run in the background in a register directory until it is
// stopped, what it says on standard error kept in a file: waited for, and
// shown in a failure's message.
class running_watcher {
public:
    explicit running_watcher(const std::string& dir, std::vector<std::string> options = {})
        : dir_(dir) {
        options.insert(options.begin(), "watch");
        pid_ = spawn(dir, admin_command(options), "", said_.path());
    }
    ~running_watcher() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Waits until the history holds step `number`.
    bool wait_for_step(int number) const {
        if (wait_until([&] {
                const auto times = step_times(dir_);
                return !times.empty() && times.rbegin()->first >= number;
            }, 20ms)) {
            return true;
        }
        ADD_FAILURE() << "the watcher said: " << said();
        return false;
    }
    // Waits until it says `text`, past what the last such wait found; the
    // next wait starts past it.
    bool wait_for_said(const std::string& text) {
        std::size_t found = std::string::npos;
        if (wait_until([&] { return (found = said().find(text, waited_)) != std::string::npos; })) {
            waited_ = found + text.size();
            return true;
        }
        ADD_FAILURE() << "the watcher did not say \"" << text << "\"; it said: " << said();
        return false;
    }
    // Waits until it says it watches: it holds the history's lock then.
    bool wait_until_watching() { return wait_for_said("watching filename"); }
    // Holds it still, so that it sees nothing until resumed: returns once
    // it is stopped.
    void pause() const {
        kill(pid_, SIGSTOP);
        int status = 0;
        waitpid(pid_, &status, WUNTRACED);
    }
    void resume() const { kill(pid_, SIGCONT); }
    // Stops it with the signal; its wait status.
    int stop(int sig) {
        kill(pid_, sig);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    // All it has said on standard error so far.
    std::string said() const { return read_file(said_.path()); }

private:
    std::string dir_;
    struct said_file {
        scratch_dir dir;
        std::string path() const { return dir.file("said"); }
    } said_;
    pid_t pid_;
    std::size_t waited_ = 0;  // where the next wait_for_said looks from
};

// ---------------------------------------------------------------------------
// Where there is no register

// (Where there is none to begin with, watch is refused as every command
// is: command_line_test.) A register removed, then put back in one step
// (as a restore does): the time it was gone is no step.
TEST(WatchWithoutARegister, ARegisterGoneIsWaitedForNotRecordedAsEmptied) {
    scratch_dir dir;
    write_file(dir.file("filename"), records(3));
    running_watcher watcher(dir.path());
    ASSERT_TRUE(watcher.wait_for_said("watching filename; the history history.db holds 1 step, the last with 3 records"));
    const std::string gone = "filename is gone from " + dir.path() +
                             "; the watcher records nothing until a register is there again";
    ASSERT_EQ(unlink(dir.file("filename").c_str()), 0);
    ASSERT_TRUE(watcher.wait_for_said(gone));
    replace_register(dir.path(), records(4));
    ASSERT_TRUE(watcher.wait_for_said("filename is back in " + dir.path() +
                                      "; the history holds 2 steps, the last with 4 records"));
    // Back with no record: that is recorded.
    ASSERT_EQ(unlink(dir.file("filename").c_str()), 0);
    ASSERT_TRUE(watcher.wait_for_said(gone));
    replace_register(dir.path(), "");
    ASSERT_TRUE(watcher.wait_for_said("filename is back in " + dir.path() +
                                      "; the history holds 3 steps, the last with 0 records"));
    const int status = watcher.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << watcher.said();
    EXPECT_EQ(lines_in(watcher.said()), 6) << watcher.said();
}

// ---------------------------------------------------------------------------
// Beside a session

class WatchBesideASession : public session::register_test {
protected:
    script_result admin(std::vector<std::string> args) const { return admin_in(dir.path(), std::move(args)); }
    void edit_phone(const std::string& id, const std::string& phone) {
        answer("3\r");
        answer("name\r");
        answer(id + "\r");
        answer("17\r");
        answer(phone + "\r");
        answer("n\r");
        answer("k");
    }
    void delete_id(const std::string& id) {
        answer("5\r");
        answer("open");
        answer("name\r");
        answer(id + "\r");
        answer("k");
        answer("n\r");
        answer("k");
    }
    // After each change: the step it makes recorded, and a backup taken
    // of the register as it is then.
    void expect_step(running_watcher& watcher, int number) {
        ASSERT_TRUE(watcher.wait_for_step(number)) << "step " << number << " was not recorded";
        auto r = admin({"backup", elsewhere.file("step" + std::to_string(number))});
        ASSERT_EQ(exit_status(r), 0) << r.err;
    }
    // Each step's register, rebuilt as of its time, against its backup:
    // exported the same byte for byte, and restored the same byte for
    // byte (in a directory of its own, from this history).
    void expect_every_step_rebuilt(int steps) {
        const auto times = step_times(dir.path());
        ASSERT_EQ(static_cast<int>(times.size()), steps);
        for (const auto& [number, time] : times) {
            SCOPED_TRACE("step " + std::to_string(number) + " at " + time);
            const std::string backup = read_file(elsewhere.file("step" + std::to_string(number)));
            scratch_dir copy;
            write_file(copy.file("filename"), backup);
            const auto exported = admin({"export", "--as-of", time});
            ASSERT_EQ(exit_status(exported), 0) << exported.err;
            EXPECT_EQ(exported.out, admin_in(copy.path(), {"export"}).out);
            scratch_dir restored;  // a copy of the register directory: the same register
            write_file(restored.file("identity"), read_file(dir.file("identity")));
            const auto put_back = admin_in(restored.path(), {"restore", "--as-of", time, "--history", dir.file("history.db")});
            ASSERT_EQ(exit_status(put_back), 0) << put_back.err;
            EXPECT_EQ(register_image::register_difference(read_file(restored.file("filename")), backup), "");
        }
    }

    scratch_dir elsewhere;
    // The first step's register: three records planted before anything.
    const std::string planted = record_bytes("A1", session::sample_fields("Ann")) +
                                record_bytes("B2", session::sample_fields("Bob")) +
                                record_bytes("C3", session::sample_fields("Cy"));
};

TEST_F(WatchBesideASession, LogsEachAddEditAndDeletionAsAStepAndRebuildsEachByteForByte) {
    plant(planted);
    running_watcher watcher(dir.path());
    expect_step(watcher, 1);
    start();
    add_record("N1", added_fields("N1"));
    expect_step(watcher, 2);
    edit_phone("N1", "0999 000 111");
    expect_step(watcher, 3);
    delete_id("N1");
    expect_step(watcher, 4);
    add_record("N1", session::sample_fields("Nora"));
    expect_step(watcher, 5);
    leave();

    EXPECT_EQ(log_without_times(dir.path()),
              "step 5  <time>  by operator jail\n"
              "+ N1\n"
              "\n"
              "step 4  <time>  by operator jail\n"
              "- N1\n"
              "\n"
              "step 3  <time>  by operator jail\n"
              "~ N1\n"
              "  pri_emergence: N1 field 17 \u2192 0999 000 111\n"
              "\n"
              "step 2  <time>  by operator jail\n"
              "+ N1\n"
              "\n"
              "step 1  <time>  author unknown  the register as the watcher first found it: 3 records\n");
    // One ID through time, across its deletion and its second add.
    EXPECT_EQ(log_without_times(dir.path(), {"--id", "N1", "--until", "2999-01-01"}),
              "step 5  <time>  by operator jail\n+ N1\n\nstep 4  <time>  by operator jail\n- N1\n\n"
              "step 3  <time>  by operator jail\n~ N1\n"
              "  pri_emergence: N1 field 17 \u2192 0999 000 111\n\nstep 2  <time>  by operator jail\n+ N1\n");
    const auto jsonl = admin({"log", "--id", "N1", "--format", "jsonl"});
    EXPECT_NE(jsonl.out.find("\"step\":3,\"time\":\""), std::string::npos);
    EXPECT_NE(jsonl.out.find("\"step_kind\":\"change\",\"author\":\"operator jail\",\"change\":\"changed\","
                             "\"pri_id\":\"N1\",\"record\":4,"
                             "\"fields\":{\"pri_emergence\":{\"old\":\"N1 field 17\",\"new\":\"0999 000 111\"}}}"),
              std::string::npos)
        << jsonl.out;
    EXPECT_EQ(lines_in(jsonl.out), 4);
    EXPECT_EQ(exit_status(admin({"log", "--id", "nobody"})), 1);
    expect_every_step_rebuilt(5);

    // SIGTERM: it stops, status 0.
    const int status = watcher.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(file_mode(dir.file("history.db")), 0600);
}

TEST_F(WatchBesideASession, KilledBetweenChangesLosesNothingAndRecordsWhatItMissedAsOneStep) {
    plant(planted);
    auto watcher = std::make_unique<running_watcher>(dir.path());
    expect_step(*watcher, 1);
    start();
    add_record("N1", added_fields("N1"));
    expect_step(*watcher, 2);
    const int killed = watcher->stop(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(killed));

    // While no watcher runs: an edit, a deletion and an add.
    edit_phone("B2", "0111 222 333");
    delete_id("A1");
    add_record("N2", added_fields("N2"));
    auto r = admin({"backup", elsewhere.file("step3")});
    ASSERT_EQ(exit_status(r), 0) << r.err;
    watcher = std::make_unique<running_watcher>(dir.path());
    ASSERT_TRUE(watcher->wait_for_step(3));
    delete_id("N1");
    expect_step(*watcher, 4);
    // The deletion undone from the history: not while the session runs.
    const std::string n1_added = step_times(dir.path())[2];
    auto refused = admin({"restore", "--as-of", n1_added, "--id", "N1"});
    EXPECT_EQ(exit_status(refused), 1);
    EXPECT_NE(refused.err.find("a session is using the register in this directory"), std::string::npos) << refused.err;
    leave();

    EXPECT_EQ(log_without_times(dir.path(), {"--since", "2000-01-01"}),
              "step 4  <time>  by operator jail\n"
              "- N1\n"
              "\n"
              "step 3  <time>  author unknown  what changed while no watcher ran\n"
              "~ B2\n"
              "  pri_emergence: 0113 496 0000 \u2192 0111 222 333\n"
              "+ N2\n"
              "- A1\n"
              "\n"
              "step 2  <time>  by operator jail\n"
              "+ N1\n"
              "\n"
              "step 1  <time>  author unknown  the register as the watcher first found it: 3 records\n");
    expect_every_step_rebuilt(4);

    auto put_back = admin({"restore", "--as-of", n1_added, "--id", "N1"});
    ASSERT_EQ(exit_status(put_back), 0) << put_back.err;
    EXPECT_EQ(stored(), read_file(elsewhere.file("step4")) + record_bytes("N1", added_fields("N1")));
}

// ---------------------------------------------------------------------------
// Each step's author

struct an_operator {
    const char* name;
    const char* password;
};
constexpr an_operator jail{"jail", "open"};
constexpr an_operator bob{"bob", "clrk"};

class WatchAuthors : public WatchBesideASession {
protected:
    // Two operators, a supervisor and a clerk, hashed at the lowest cost.
    void SetUp() override {
        auto failed = store_operators({{jail.name, register_image::quick_password_hash(jail.password)},
                                       {bob.name, register_image::quick_password_hash(bob.password),
                                        operator_role::clerk}},
                                      dir.file(settings_file_name).c_str());
        ASSERT_FALSE(failed) << *failed;
        plant(planted);
    }
    // Starts a session and logs the operator in; it waits at the main menu.
    void start_as(const an_operator& o) {
        program = std::make_unique<pty_session>(dir.path());
        program->type(std::string(o.name) + "\r");
        program->type(std::string(o.password) + "\r");
        program->type("k");
        program->wait_for_input();
        program->take();
    }
    void add(const std::string& id) { add_record(id, added_fields(id)); }
    static std::string me() {
        const passwd* entry = getpwuid(getuid());
        return entry ? entry->pw_name : std::to_string(getuid());
    }
    std::string mark() const { return dir.file(author_file_name); }
    // The first step; then jail logs in and adds N1, the second.
    void first_two_steps(const running_watcher& watcher) {
        ASSERT_TRUE(watcher.wait_for_step(1));
        start_as(jail);
        add("N1");
        ASSERT_TRUE(watcher.wait_for_step(2));
    }
    const std::string first_step =
        "step 1  <time>  author unknown  the register as the watcher first found it: 3 records\n";
};

TEST_F(WatchAuthors, EachStepNamesTheOperatorOfItsSessionOrTheUserOfTheImport) {
    running_watcher watcher(dir.path());
    ASSERT_NO_FATAL_FAILURE(first_two_steps(watcher));
    leave();
    write_file(dir.file("in.csv"), field_list() + "\nN2" + std::string(17, ',') + "\n");
    auto imported = admin({"import", "in.csv"});
    ASSERT_EQ(exit_status(imported), 0) << imported.err;
    ASSERT_TRUE(watcher.wait_for_step(3));
    EXPECT_FALSE(file_exists(mark()));
    start_as(bob);
    add("N3");
    ASSERT_TRUE(watcher.wait_for_step(4));
    leave();

    EXPECT_EQ(log_without_times(dir.path()), "step 4  <time>  by operator bob\n+ N3\n\n"
                                             "step 3  <time>  by user " + me() + "\n+ N2\n\n"
                                             "step 2  <time>  by operator jail\n+ N1\n\n" + first_step);
    // One author's steps: by name, by kind and name, or those of none.
    EXPECT_EQ(log_without_times(dir.path(), {"--by", "bob"}), "step 4  <time>  by operator bob\n+ N3\n");
    EXPECT_EQ(log_without_times(dir.path(), {"--by", "user " + me(), "--id", "N2"}),
              "step 3  <time>  by user " + me() + "\n+ N2\n");
    EXPECT_EQ(log_without_times(dir.path(), {"--by", "unknown"}), first_step);
    EXPECT_EQ(exit_status(admin({"log", "--by", "operator " + me()})), me() == "jail" ? 0 : 1);
    EXPECT_EQ(exit_status(admin({"log", "--by", "nobody"})), 1);
    // A column and a member for machines.
    const auto csv = admin({"log", "--by", "jail", "--format", "csv"});
    EXPECT_TRUE(csv.out.starts_with("step,time,step_kind,author,change,pri_id,record,field,old,new\r\n")) << csv.out;
    EXPECT_NE(csv.out.find(",change,operator jail,added,N1,4,pri_id,"), std::string::npos) << csv.out;
    EXPECT_EQ(csv.out.find("bob"), std::string::npos) << csv.out;
    const auto jsonl = admin({"log", "--id", "N2", "--format", "jsonl"});
    EXPECT_NE(jsonl.out.find("\"step_kind\":\"change\",\"author\":\"user " + me() + "\",\"change\":\"added\""),
              std::string::npos)
        << jsonl.out;
}

// A killed session leaves its mark, which no one holds any more: the next
// change, made by no session, is no one's, and the next session's is its
// operator's.
TEST_F(WatchAuthors, AKilledSessionsMarkIsNotBelieved) {
    running_watcher watcher(dir.path());
    ASSERT_NO_FATAL_FAILURE(first_two_steps(watcher));
    program->signal(SIGKILL);
    program->wait_exit();
    EXPECT_EQ(read_file(mark()), "operator jail\n");
    EXPECT_FALSE(current_author(mark().c_str()));

    replace_register(dir.path(), stored() + record_bytes("H1", added_fields("H1")));
    ASSERT_TRUE(watcher.wait_for_step(3));
    start_as(bob);
    add("N4");
    ASSERT_TRUE(watcher.wait_for_step(4));
    leave();
    EXPECT_EQ(log_without_times(dir.path(), {"--since", "2000-01-01"}),
              "step 4  <time>  by operator bob\n+ N4\n\n"
              "step 3  <time>  author unknown\n+ H1\n\n"
              "step 2  <time>  by operator jail\n+ N1\n\n" + first_step);
    EXPECT_FALSE(file_exists(mark()));
}

// A watcher held still while one operator finishes and the next logs in
// records the first one's change as theirs; held still past the next
// operator's first change too, it cannot tell the two apart, and says so.
TEST_F(WatchAuthors, AWatcherBehindSplitsAtTheChangeOfOperatorOrNamesNoOne) {
    running_watcher watcher(dir.path());
    ASSERT_NO_FATAL_FAILURE(first_two_steps(watcher));

    watcher.pause();
    add("N2");
    leave();
    start_as(bob);
    watcher.resume();
    ASSERT_TRUE(watcher.wait_for_step(3));
    add("N3");
    ASSERT_TRUE(watcher.wait_for_step(4));

    watcher.pause();
    add("N4");
    leave();
    start_as(jail);
    add("N5");
    watcher.resume();
    ASSERT_TRUE(watcher.wait_for_step(5));
    add("N6");
    ASSERT_TRUE(watcher.wait_for_step(6));
    leave();

    EXPECT_EQ(log_without_times(dir.path()), "step 6  <time>  by operator jail\n+ N6\n\n"
                                             "step 5  <time>  author unknown\n+ N4\n+ N5\n\n"
                                             "step 4  <time>  by operator bob\n+ N3\n\n"
                                             "step 3  <time>  by operator jail\n+ N2\n\n"
                                             "step 2  <time>  by operator jail\n+ N1\n\n" + first_step);
}

// A history of the form before authors: read as it is, each step's author
// unknown; the watcher makes it of the new form, every step kept.
TEST_F(WatchAuthors, AHistoryWithoutAuthorsIsReadAndKeptWholeByTheWatcher) {
    {
        running_watcher watcher(dir.path());
        expect_step(watcher, 1);
        start_as(jail);
        add("N1");
        expect_step(watcher, 2);
        leave();
        watcher.stop(SIGTERM);
    }
    run_sql(dir.file("history.db"), "ALTER TABLE steps DROP COLUMN author; ALTER TABLE steps DROP COLUMN author_kind; "
                                    "ALTER TABLE images DROP COLUMN digest; PRAGMA user_version = 1;");
    const std::string without_authors = "step 2  <time>  author unknown\n+ N1\n\n" + first_step;
    EXPECT_EQ(log_without_times(dir.path()), without_authors);
    EXPECT_EQ(log_without_times(dir.path(), {"--by", "unknown"}), without_authors);
    EXPECT_EQ(exit_status(admin({"log", "--by", "jail"})), 1);

    running_watcher watcher(dir.path());
    ASSERT_TRUE(watcher.wait_for_step(2));
    start_as(bob);
    add("N2");
    expect_step(watcher, 3);
    leave();
    EXPECT_EQ(log_without_times(dir.path()), "step 3  <time>  by operator bob\n+ N2\n\n" + without_authors);
    expect_every_step_rebuilt(3);
}

// ---------------------------------------------------------------------------
// --as-of and restore --id, on a history of a few steps

class AsOf : public admin_tool_test {
protected:
    void SetUp() override {
        plant(person("A1", "Ann", "30") + person("B2", "Bob"));
        running_watcher watcher(dir.path());
        ASSERT_TRUE(watcher.wait_for_step(1));
        replace_register(dir.path(), person("A1", "Ann", "31") + person("B2", "Bob"));
        ASSERT_TRUE(watcher.wait_for_step(2));
        replace_register(dir.path(), person("A1", "Ann", "31"));
        ASSERT_TRUE(watcher.wait_for_step(3));
        watcher.stop(SIGTERM);
        times = step_times(dir.path());
        ASSERT_EQ(times.size(), 3u);
    }
    std::map<int, std::string> times;
};

TEST_F(AsOf, FindAndDiffReadTheRegisterAsItStoodThen) {
    auto found = admin({"find", "--as-of", times[2], "--format", "csv", "Bob"});
    EXPECT_EQ(exit_status(found), 0) << found.err;
    EXPECT_EQ(lines_in(found.out), 2);
    EXPECT_EQ(exit_status(admin({"find", "Bob"})), 1);
    auto changed = admin({"diff", "--as-of", times[1]});
    EXPECT_EQ(changed.out, "~ A1\n  pri_age: 30 \u2192 31\n- B2\n");
    EXPECT_EQ(exit_status(changed), 1);
    write_file(dir.file("then"), person("A1", "Ann", "31") + person("B2", "Bob"));
    EXPECT_EQ(exit_status(admin({"diff", "--as-of", times[2], "then"})), 0);
    // Before the history begins, and a TIME that is none.
    auto early = admin({"export", "--as-of", "2000-01-01"});
    EXPECT_EQ(exit_status(early), 1);
    EXPECT_NE(early.err.find(": nothing is recorded as of 2000-01-01."), std::string::npos) << early.err;
    EXPECT_EQ(exit_status(admin({"diff", "--as-of", "2000-01-01"})), 2);
    EXPECT_EQ(exit_status(admin({"export", "--as-of", "last week"})), 2);
    EXPECT_EQ(exit_status(admin({"export", "--history", "history.db"})), 2);
}

TEST_F(AsOf, RestoreIdPutsBackADeletedRecordAfterTheRestAndOnlyThat) {
    auto put_back = admin({"restore", "--as-of", times[2], "--id", "B2"});
    ASSERT_EQ(exit_status(put_back), 0) << put_back.err;
    EXPECT_EQ(stored(), person("A1", "Ann", "31") + person("B2", "Bob"));
    EXPECT_NE(put_back.err.find("put back 1 record with the ID \"B2\" as of " + times[2] + " (step 2 of history.db)."),
              std::string::npos)
        << put_back.err;
    // Stored now: refused; never stored then: refused; nothing written.
    auto stored_now = admin({"restore", "--as-of", times[2], "--id", "B2"});
    EXPECT_EQ(exit_status(stored_now), 1);
    EXPECT_NE(stored_now.err.find("a record with the ID \"B2\" is stored now"), std::string::npos);
    EXPECT_EQ(exit_status(admin({"restore", "--as-of", times[2], "--id", "Z9"})), 1);
    EXPECT_EQ(stored(), person("A1", "Ann", "31") + person("B2", "Bob"));
    EXPECT_EQ(exit_status(admin({"restore", "--id", "B2"})), 2);
    EXPECT_EQ(exit_status(admin({"restore", "--as-of", times[2], "backup"})), 2);

    // The whole register as it stood at the first step, the one replaced kept.
    auto whole = admin({"restore", "--as-of", times[1]});
    ASSERT_EQ(exit_status(whole), 0) << whole.err;
    EXPECT_EQ(stored(), person("A1", "Ann", "30") + person("B2", "Bob"));
    EXPECT_NE(whole.err.find("kept the register being replaced as filename.before-restore-"), std::string::npos);
}

// ---------------------------------------------------------------------------
// A history is its register's

// Another register with a history not its own: every command that reads or
// records a history refuses it, naming both, and leaves it as it is; a
// copy of the register directory is the same register. A history of the
// form before histories named their register is tied to the first register
// that opens it, which is said once.
TEST_F(AsOf, AHistoryIsRefusedByAnyOtherRegisterAndAnOldOneIsTiedToTheFirstThatOpensIt) {
    const std::string history = dir.file("history.db");
    const std::string ours = read_file(dir.file("identity")).substr(0, 32);
    scratch_dir other;
    write_file(other.file("filename"), person("Z9", "Zed"));
    const std::string theirs = "0123456789abcdef0123456789abcdef";
    write_file(other.file("identity"), theirs + "\n");
    const std::string recorded = read_file(history);
    const std::string refusal = "prisoner-record-admin: " + history + " is the history of another register (identity " +
                                ours + "), not of the register in " + other.path() + " (identity " + theirs +
                                "); it is left as it is.\n";
    const std::vector<std::vector<std::string>> commands = {
        {"watch", "--history", history},
        {"log", "--history", history},
        {"export", "--as-of", times[3], "--history", history},
        {"find", "--as-of", times[3], "--history", history, "Ann"},
        {"diff", "--as-of", times[3], "--history", history},
        {"restore", "--as-of", times[3], "--history", history},
        {"restore", "--as-of", times[2], "--id", "B2", "--history", history},
        {"history", "prune", "--before", times[3], "--history", history},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(testing::PrintToString(command));
        auto r = admin_in(other.path(), command);
        EXPECT_NE(exit_status(r), 0);
        EXPECT_EQ(r.err, refusal);
        EXPECT_EQ(read_file(other.file("filename")), person("Z9", "Zed"));
    }
    EXPECT_EQ(read_file(history), recorded);
    // Copied whole, the register keeps its identity and its history.
    write_file(other.file("identity"), ours + "\n");
    EXPECT_EQ(exit_status(admin_in(other.path(), {"log", "--history", history})), 0);

    // The form before: no table naming the register.
    ASSERT_NO_FATAL_FAILURE(run_sql(history, "DROP TABLE register; PRAGMA user_version = 3"));
    write_file(other.file("identity"), theirs + "\n");
    auto tied = admin_in(other.path(), {"log", "--history", history});
    EXPECT_EQ(exit_status(tied), 0);
    EXPECT_EQ(tied.err, "prisoner-record-admin: " + history + " named no register (it was made before histories named "
                        "theirs); it is now the history of the register in " + other.path() + " (identity " + theirs +
                        ").\n");
    EXPECT_EQ(admin_in(other.path(), {"log", "--history", history}).err, "");
    auto refused = admin({"log"});
    EXPECT_EQ(exit_status(refused), 1);
    EXPECT_NE(refused.err.find("history.db is the history of another register (identity " + theirs + ")"),
              std::string::npos)
        << refused.err;
}

// ---------------------------------------------------------------------------
// Histories the watcher refuses

TEST_F(AsOf, ASecondWatcherAndAHistoryNotOneOfOursOrDamagedAreRefusedAndLeftAsTheyAre) {
    running_watcher first(dir.path());
    ASSERT_TRUE(first.wait_until_watching());
    auto second = admin({"watch"});
    EXPECT_EQ(exit_status(second), 1);
    EXPECT_EQ(second.err, "prisoner-record-admin: another watcher is recording into history.db.\n");
    first.stop(SIGTERM);

    // Text, another program's SQLite database (an export), and a history
    // with a page of it overwritten.
    write_file(dir.file("notes.db"), "not a database\n");
    ASSERT_EQ(exit_status(admin({"export", "--format", "sqlite", "-o", "other.db"})), 0);
    std::string damaged = read_file(dir.file("history.db"));
    // The database header's page size (big-endian at byte 16; 1 for 65,536).
    const unsigned stored_size = static_cast<unsigned>(static_cast<unsigned char>(damaged[16]) << 8 |
                                                       static_cast<unsigned char>(damaged[17]));
    const std::size_t page = stored_size == 1 ? 65536 : stored_size;
    ASSERT_GT(damaged.size(), 3 * page);
    damaged.replace(2 * page, page, std::string(page, '\x5a'));
    write_file(dir.file("damaged.db"), damaged);
    // A link to the history, a FIFO (which an open would wait on for
    // good) and an empty file, which the watcher never leaves at the name.
    ASSERT_EQ(symlink("history.db", dir.file("linked.db").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo.db").c_str(), 0600), 0);
    write_file(dir.file("empty.db"), "");
    struct {
        const char* file;
        const char* says;
    } cases[] = {
        {"notes.db", "notes.db is not a history of a register (not an SQLite database); it is left as it is"},
        {"other.db", "other.db is not a history of a register (another program's SQLite database); it is left as it is"},
        {"damaged.db", "damaged.db is damaged"},
        {"linked.db", "linked.db is a symbolic link, not a history (a link there is never followed); it is left as it is"},
        {"fifo.db", "fifo.db is a FIFO, not a history; it is left as it is"},
        {"empty.db", "empty.db is an empty file, not a history; it is left as it is"},
    };
    const std::string history = read_file(dir.file("history.db"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const bool regular = std::string_view(c.file) != "fifo.db";
        const std::string before = regular ? read_file(dir.file(c.file)) : "";
        auto r = admin({"watch", "--history", c.file});
        EXPECT_EQ(exit_status(r), 1);
        EXPECT_EQ(r.err.rfind("prisoner-record-admin: " + std::string(c.says), 0), 0u) << r.err;
        EXPECT_EQ(lines_in(r.err), 1);
        if (regular) {
            EXPECT_EQ(read_file(dir.file(c.file)), before);
        }
        // Refused, it was never opened in a way that makes SQLite's log
        // and shared memory beside it.
        EXPECT_FALSE(file_exists(dir.file(std::string(c.file) + "-wal")));
        EXPECT_FALSE(file_exists(dir.file(std::string(c.file) + "-shm")));
        auto logged = admin({"log", "--history", c.file});
        EXPECT_EQ(exit_status(logged), 1);
        EXPECT_EQ(lines_in(logged.err), 1) << logged.err;
    }
    EXPECT_EQ(read_file(dir.file("history.db")), history);
}

// A byte of a stored image flipped, or one record's image put in another
// record's row with its digest: SQLite's own check finds nothing, every
// rebuild refuses it with one sentence naming the step and the record and
// writes nothing, and check --history names the image.
TEST_F(AsOf, AChangedImageIsFoundOnEveryRebuildAndByCheckHistory) {
    auto sound = admin({"check", "--history"});
    EXPECT_EQ(exit_status(sound), 0) << sound.out << sound.err;
    EXPECT_EQ(sound.out, "history.db: 3 steps, 3 images, 0 problems\n");
    const std::string history = read_file(dir.file("history.db"));
    const std::string register_now = stored();
    // B2 is image 2 of the first step, which is kept in pieces of records
    // (first_images) with a digest of each, tied to its number.
    struct {
        const char* name;
        const char* sql;  // what changes the image of B2 (image 2)
        const char* says;
    } cases[] = {
        {"a byte flipped",
         "UPDATE first_images SET bytes = CAST(replace(CAST(bytes AS TEXT), 'Bob', 'Bib') AS BLOB) WHERE chunk = 0",
         "does not match the digest stored with it"},
        {"another record's image",
         "UPDATE first_images SET bytes = substr(bytes, 1, 386) || substr(bytes, 1, 386), "
         "digests = substr(digests, 1, 8) || substr(digests, 1, 8) WHERE chunk = 0",
         "does not match the digest stored with it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("history.db"), history);
        run_sql(dir.file("history.db"), c.sql);
        auto exported = admin({"export", "--as-of", times[2]});
        EXPECT_EQ(exit_status(exported), 1);
        EXPECT_EQ(exported.out, "");
        EXPECT_EQ(exported.err, "prisoner-record-admin: history.db is damaged: record 2 of step 2 (stored by step 1) " +
                                    std::string(c.says) + ".\n");
        auto restored = admin({"restore", "--as-of", times[1]});
        EXPECT_EQ(exit_status(restored), 1);
        EXPECT_EQ(lines_in(restored.err), 1) << restored.err;
        EXPECT_EQ(stored(), register_now);
        auto checked = admin({"check", "--history"});
        EXPECT_EQ(exit_status(checked), 1);
        EXPECT_EQ(checked.out, "image 2 (stored by step 1) " + std::string(c.says) +
                                   "\nhistory.db: 3 steps, 3 images, 1 problem\n");
    }
}

}  // namespace
