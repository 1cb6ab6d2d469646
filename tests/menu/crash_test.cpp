// The register survives the program being killed outright (SIGKILL, which
// no program can catch) at any moment of a deletion, an add or an edit:
// afterwards `filename` is a whole number of records and holds either the
// old content or the new, never a mix and never less, and the program
// started again works normally. Also: one session per register directory,
// and a `temp` left by a crash goes at the next start.
//
// Each kill is timed to a moment of the work: the program held by ptrace
// as a write, an fsync or the rename starts or ends, as the second or third
// piece of the copy goes into temp (a drawn one), or after a delay drawn
// with a fixed seed over the time the operation takes on this machine
// (measured first, uncut). A moment the program never came to (it was back
// at its keys first) is tried again, and every moment must be hit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "held_process.hpp"
#include "login.hpp"
#include "pty_session.hpp"
#include "scratch_dir.hpp"
#include "record.hpp"
#include "screens.hpp"
#include "storage.hpp"
#include "register_image.hpp"
#include "register_session.hpp"

namespace {

using namespace register_image;
using std::chrono::microseconds;
using clock_type = std::chrono::steady_clock;

// The sanitized build runs the same kills, fewer of them.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kill_scale = 4;
#else
constexpr int kill_scale = 1;
#endif

constexpr int large_register = 50'000;
const std::string phone_prompt = "\nPHONE NUMBER OF EMERGENCY CONTACT:";

// The register with record `index`'s emergency phone number changed.
std::string with_phone(std::string bytes, std::size_t index, const std::string& phone) {
    std::string image = bytes.substr(index * image_size, image_size);
    set_text(image, phone_field, phone);
    bytes.replace(index * image_size, image_size, image);
    return bytes;
}

// The register without a trailing piece shorter than a record.
std::string whole_records(const std::string& bytes) {
    return bytes.substr(0, bytes.size() - bytes.size() % image_size);
}

// The moments a kill is timed to. A moment the program never comes to
// (the operation was over first) is said, and the kill is tried again.
enum class moment {
    before_write,       // held by ptrace as the record's write starts
    after_write,        // ... once it is done, before it is made durable
    record_fsync,       // ... as the record is made durable
    temp_fsync,         // ... as the deletion's temp is made durable
    mid_copy,           // ... as a drawn later piece of the copy goes into temp
    before_rename,      // ... as temp's rename starts
    register_replaced,  // ... once the rename has replaced the records file
    drawn,              // a drawn delay after the last key
};
constexpr int moment_kinds = 8;

enum class outcome { old_content, new_content, either };

struct moment_info {
    const char* name;
    long call;            // the system call the program is held at; -1: none
    bool on_the_way_out;  // held once the call is done, not as it starts
    outcome expected;
};

constexpr moment_info moments[moment_kinds] = {
    {"before the write", SYS_pwrite64, false, outcome::old_content},
    {"after the write", SYS_pwrite64, true, outcome::new_content},
    {"as the record is made durable", SYS_fsync, false, outcome::new_content},
    {"as temp is made durable", SYS_fsync, false, outcome::old_content},
    {"mid-copy", SYS_copy_file_range, false, outcome::old_content},
    {"before the rename", SYS_rename, false, outcome::old_content},
    {"records file replaced", SYS_rename, true, outcome::new_content},
    {"drawn", -1, false, outcome::either},
};

const moment_info& info_of(moment m) { return moments[static_cast<int>(m)]; }

// What the kills left: how often the register held the old content and how
// often the new, and which moments were hit.
struct kill_tally {
    int old_content = 0;
    int new_content = 0;
    int stale_temps = 0;  // temp left by a kill, removed by the next start
    int records_lost = 0;
    int trailing_pieces = 0;  // the start of an added record, cut by the next add
    int missed = 0;  // moments the program never came to
    int hits[moment_kinds] = {};
};

// The last key of an operation brought up to it, and the register the
// operation makes.
struct last_step {
    std::string key;
    std::string after;
    std::string what;  // for a failure message
};

// An operation the kills cut short: how to bring it up to its last key in
// try `n` (0 for the uncut run that measures it), what it shows when it is
// through, and the moments its kills land on in turn.
struct killed_operation {
    const char* name;
    last_step (*up_to_last_key)(pty_session&, int n, std::mt19937& random,
                                const std::string& current);
    std::string_view done;
    std::vector<moment> planned;
    int kills;
    bool log_scale;  // drawn delays spread evenly on a log scale, else evenly
    // A record the program started again finds as stored: its ID and name.
    std::string works_id, works_name;
};

// Deletions run a copy of the whole register into temp and a rename; each
// try deletes a record drawn at random.
last_step delete_drawn_record(pty_session& program, int n, std::mt19937& random,
                              const std::string& current) {
    const int index = n == 0 ? 0 : std::uniform_int_distribution<int>(1, large_register - 1)(random);
    const std::string id = "P" + std::to_string(index);
    program.type("5\r");
    program.type("open");
    program.type("x\r");
    // Ready before the last key: copying the register takes a while.
    return {id + "\r", without(current, id), "deleting " + id};
}

// An add appends one record after scanning the register for its ID.
last_step add_new_record(pty_session& program, int n, std::mt19937&, const std::string& current) {
    const std::string id = "A" + std::to_string(n);
    program.type("1\r");
    program.type("first\r");
    program.type(id + "\r");
    const fields texts = added_fields(id);
    for (std::size_t i = 0; i + 1 < texts.size(); ++i) program.type(texts[i] + "\r");
    // A piece left by an earlier kill is cut before the record goes in.
    return {texts.back() + "\r", whole_records(current) + added_record(id), "adding " + id};
}

// An edit rewrites one record where it lies: the phone number of a record
// drawn at random (the last one, uncut).
last_step edit_drawn_phone(pty_session& program, int n, std::mt19937& random,
                           const std::string& current) {
    const int index = n == 0 ? large_register - 1
                             : std::uniform_int_distribution<int>(0, large_register - 1)(random);
    const std::string phone = "0113 " + std::to_string(n);
    program.type("3\r");
    program.type("x\r");
    program.type("P" + std::to_string(index) + "\r");
    program.type("17\r");
    program.wait_for_text(phone_prompt);
    return {phone + "\r", with_phone(current, static_cast<std::size_t>(index), phone),
            "editing P" + std::to_string(index)};
}

// The kills of a deletion land in turn in the middle of the copy (once temp
// holds a drawn share of the records), as temp is made durable, as it is
// renamed, once the records file has changed, and at a drawn moment; those
// of an add or an edit as the record's write starts, once it is done, as it
// is made durable, and at a drawn moment.
const killed_operation deletions = {
    "deletions", delete_drawn_record, "DELETED SUCCESFULLY...",
    {moment::mid_copy, moment::temp_fsync, moment::before_rename, moment::register_replaced,
     moment::drawn},
    24 / kill_scale, false,
    "P" + std::to_string(large_register - 1), "Name " + std::to_string(large_register - 1)};
const killed_operation adds = {
    "adds", add_new_record, "YOUR RECORD IS ADDED...",
    {moment::before_write, moment::after_write, moment::record_fsync, moment::drawn},
    16 / kill_scale, true, "A0", "A0 field 1"};
const killed_operation edits = {
    "edits", edit_drawn_phone, "EDITING COMPLETED...",
    {moment::before_write, moment::after_write, moment::record_fsync, moment::drawn},
    16 / kill_scale, true, "P1", "Name 1"};

class RegisterDir : public session::register_dir {
protected:
    void SetUp() override { session::set_quick_login(dir); }

    bool temp_exists() const { return file_exists(dir.file(temp_file_name)); }

    // Starts the program and logs in; returns it at the main menu.
    std::unique_ptr<pty_session> start() const {
        auto program = std::make_unique<pty_session>(dir.path());
        session::log_in(*program);
        return program;
    }
};

class Crash : public RegisterDir {
protected:
    // Kills the program `delay` after its last key and checks the register:
    // whole records, and exactly `before` or exactly `after`.
    void kill_and_check(pty_session& program, microseconds delay, const std::string& before,
                        const std::string& after, kill_tally& tally) {
        std::this_thread::sleep_for(delay);
        program.signal(SIGKILL);
        int status = program.wait_exit();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const std::string now = stored();
        tally.records_lost += records_lost(before, after, now);
        const std::string old_records = whole_records(before);
        if (now == before || now == old_records) {
            // (Without the piece an earlier kill left: the add cut it, and
            // was killed before its record went in.)
            ++tally.old_content;
        } else if (const std::size_t piece = now.size() % image_size; piece != 0) {
            // A kill can stop the file system between the pages of a write,
            // so an add's record may be cut short: the records must be the
            // old ones, and the piece behind them the start of the new one.
            ASSERT_EQ(register_difference(whole_records(now), old_records), "")
                << "a piece of a record after records that changed";
            ASSERT_EQ(after.compare(old_records.size(), piece, now, old_records.size(), piece), 0)
                << "a piece of " << piece << " bytes that is not the start of the new record";
            ++tally.trailing_pieces;
            ++tally.old_content;
        } else {
            ASSERT_EQ(register_difference(now, after), "")
                << "neither the old register nor the new after a kill "
                                  << delay.count() << " us in";
            ++tally.new_content;
        }
        if (temp_exists()) ++tally.stale_temps;
    }

    // Kills the program at moment `m` of the work its last key `last`
    // starts, and checks the register; returns whether the moment came. A
    // missed moment (the work was over first) is counted, and the caller
    // tries the same kill again.
    bool kill_at(moment m, pty_session& program, const std::string& last, microseconds span,
                 const std::string& before, const std::string& after, kill_tally& tally,
                 bool log_scale = true) {
        const moment_info& info = info_of(m);
        microseconds delay{0};
        bool hit = true;
        if (m == moment::mid_copy) {
            // The second or third piece: temp then holds a share of the
            // records, a piece of 8 MiB or more.
            int pieces_before = std::uniform_int_distribution<int>(1, 2)(random_);
            hit = hold_at(program, last, info.on_the_way_out, [&](pid_t pid, const call_made& call) {
                // Copied by the kernel, or through a buffer where the file
                // system cannot.
                const bool into_temp = (call.number == SYS_copy_file_range && refers_to_temp(pid, call.arguments[2])) ||
                                       (call.number == SYS_write && refers_to_temp(pid, call.arguments[0]));
                return into_temp && pieces_before-- == 0;
            });
        } else if (info.call >= 0) {
            hit = hold_at(program, last, info.on_the_way_out,
                          [&](pid_t, const call_made& call) { return call.number == info.call; });
        } else {
            program.type(last);
            if (m == moment::drawn) delay = draw_delay(span, log_scale);
        }
        const int old_before = tally.old_content;
        kill_and_check(program, delay, before, after, tally);
        if (!hit) {
            ++tally.missed;
            return false;
        }
        ++tally.hits[static_cast<int>(m)];
        const bool old_kept = tally.old_content > old_before;
        if (info.expected == outcome::old_content) {
            EXPECT_TRUE(old_kept) << "the register changed before the kill " << info.name;
        } else if (info.expected == outcome::new_content) {
            EXPECT_FALSE(old_kept) << "the change was not there after the kill " << info.name;
        }
        return true;
    }

    // Whether the program's file descriptor `fd` is the deletion's temp.
    bool refers_to_temp(pid_t pid, std::uint64_t fd) const {
        return std::filesystem::path(target_of(pid, fd)).filename() == temp_file_name;
    }

    // Types `last` into a program held by ptrace, lets it run to the next
    // system call that `is_moment` picks (to its start, or its end), and
    // leaves it stopped there for the kill. False when the program is back
    // at its keys first, or has ended.
    static bool hold_at(pty_session& program, const std::string& last, bool on_the_way_out,
                        const std::function<bool(pid_t, const call_made&)>& is_moment) {
        program.wait_for_input();
        const pid_t pid = program.pid();
        if (ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACESYSGOOD) != 0) return false;
        ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr);
        // Back into its wait for the keys: the next call it starts.
        call_made call{};
        if (!next_call(pid, call) || !resume(pid)) return false;
        program.type(last);
        for (;;) {
            if (!next_call(pid, call)) return false;
            if (call.number == SYS_ppoll) return false;  // back at its keys: the work is over
            if (is_moment(pid, call)) {
                if (!on_the_way_out) return true;
                return resume(pid) && call_done(pid);
            }
            if (!resume(pid)) return false;
        }
    }

    // Runs the held program to the start of its next system call, which
    // it puts in `call` (its number and arguments, no result yet); false
    // when the program ended.
    static bool next_call(pid_t pid, call_made& call) {
        for (;;) {
            int status = 0;
            if (waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status)) return false;
            if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
                __ptrace_syscall_info info{};
                ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info);
                if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                    call.number = static_cast<long>(info.entry.nr);
                    for (int i = 0; i < 6; ++i) call.arguments[i] = info.entry.args[i];
                    return true;
                }
                if (!resume(pid)) return false;
                continue;
            }
            // A stop of the seizing, or a signal: passed on as it came.
            const int signal = status >> 16 == PTRACE_EVENT_STOP ? 0 : WSTOPSIG(status);
            if (ptrace(PTRACE_SYSCALL, pid, nullptr, static_cast<long>(signal)) != 0) return false;
        }
    }

    // Runs a program stopped at a call's start to the call's end.
    static bool call_done(pid_t pid) {
        int status = 0;
        return waitpid(pid, &status, __WALL) == pid && WIFSTOPPED(status);
    }

    static bool resume(pid_t pid) { return ptrace(PTRACE_SYSCALL, pid, nullptr, 0) == 0; }

    // Starts the program again after a kill: it removes a stale temp and
    // takes the login as always.
    std::unique_ptr<pty_session> restart() {
        auto program = start();
        EXPECT_FALSE(temp_exists()) << "a temp left by the kill survived the start";
        return program;
    }

    // Ends a restarted program normally, showing that it still works: the
    // search finds `id`'s record as stored, and choice 6 ends with status 0.
    void check_works(const std::string& id, const std::string& name) {
        auto program = restart();
        program->type("2\r");
        program->type("x\r");
        program->type(id + "\r");
        program->wait_for_text("\nPRISONER'S NAME IS: " + name + "\n");
        program->type("n\r");
        program->type("k");
        program->type("6\r");
        program->type("k");
        int status = program->wait_exit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    // A kill moment between 0 and 1.2 times the operation's time, spread
    // evenly, or evenly on a log scale: the uncut time includes the
    // harness's own reaction, so a short piece of work is over much sooner.
    microseconds draw_delay(microseconds span, bool log_scale = true) {
        const double longest = static_cast<double>(span.count()) * 1.2;
        if (!log_scale) {
            std::uniform_int_distribution<long> pick(0, static_cast<long>(longest));
            return microseconds(pick(random_));
        }
        std::uniform_real_distribution<double> pick(0.0, std::log(longest + 1.0));
        return microseconds(static_cast<long>(std::exp(pick(random_)) - 1.0));
    }

    // 1 when the last kill hit its moment, 0 when it is to be tried again;
    // more misses than kills fail the test.
    int attempt_counts(const kill_tally& t, int kills) {
        const int hit = t.missed == last_missed_ ? 1 : 0;
        last_missed_ = t.missed;
        if (t.missed > kills) ADD_FAILURE() << t.missed << " moments never came";
        return hit;
    }

    // Prints what the kills found, and holds the test to it: no record lost,
    // every planned moment hit at least once, and few waits missed.
    static void report(const char* what, int kills, const kill_tally& t,
                       const std::vector<moment>& planned) {
        std::string hits;
        for (moment m : planned) {
            hits += std::string(hits.empty() ? "" : ", ") + info_of(m).name +
                    " " + std::to_string(t.hits[static_cast<int>(m)]);
        }
        std::printf(
            "%s: crashes tried %d (%s; missed and tried again %d), old content %d (with the "
            "start of the new record behind it %d), new content %d, stale temp removed at "
            "restart %d, records lost %d\n",
            what, kills, hits.c_str(), t.missed, t.old_content, t.trailing_pieces, t.new_content,
            t.stale_temps, t.records_lost);
        EXPECT_EQ(t.records_lost, 0);
        for (moment m : planned) {
            EXPECT_GT(t.hits[static_cast<int>(m)], 0)
                << "no kill landed " << info_of(m).name;
        }
    }

    // Runs the operation once uncut on a large register, to measure how long
    // it takes, then kills it at its planned moments in turn, checking the
    // register after each kill and that the program started again works.
    void kill_in_turn(const killed_operation& operation) {
        std::string current = records(large_register);
        plant(current);

        auto program = start();
        last_step uncut = operation.up_to_last_key(*program, 0, random_, current);
        auto began = clock_type::now();
        program->type(uncut.key);
        program->wait_for_text(operation.done);
        auto span = std::chrono::duration_cast<microseconds>(clock_type::now() - began);
        current = uncut.after;
        ASSERT_EQ(register_difference(stored(), current), "");
        program.reset();

        const std::vector<moment>& planned = operation.planned;
        kill_tally tally;
        for (int k = 0, tries = 1; k < operation.kills;
             k += attempt_counts(tally, operation.kills), ++tries) {
            if (HasFailure()) return;
            program = restart();
            last_step step = operation.up_to_last_key(*program, tries, random_, current);
            SCOPED_TRACE("kill " + std::to_string(k) + ", " + step.what);
            kill_at(planned[k % planned.size()], *program, step.key, span, current, step.after,
                    tally, operation.log_scale);
            if (HasFatalFailure()) return;
            current = stored();
        }
        check_works(operation.works_id, operation.works_name);
        std::printf("%s: the uncut one on %d records took %lld us\n", operation.name,
                    large_register, static_cast<long long>(span.count()));
        report(operation.name, operation.kills, tally, planned);
    }

    std::mt19937 random_{20261222};
    int last_missed_ = 0;
};

TEST_F(Crash, KilledDuringDeletionsOfALargeRegister) { kill_in_turn(deletions); }
TEST_F(Crash, KilledDuringAdds) { kill_in_turn(adds); }
TEST_F(Crash, KilledDuringEdits) { kill_in_turn(edits); }

// ---------------------------------------------------------------------------
// Start-up

class StartUp : public RegisterDir {};

// While one session runs, a second in the same directory ends at once with
// status 1 and one sentence on standard error, before the login form; also
// after the first has replaced the records file by a deletion.
TEST_F(StartUp, SecondSessionInTheSameDirectoryIsRefused) {
    plant(records(3));
    auto check_refused = [&](const char* when) {
        SCOPED_TRACE(when);
        script_result second = run_script(dir.path(), "jail\nopen\nk6\nk");
        EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 1) << second.status;
        EXPECT_EQ(second.out, "") << "the refused session showed its screens";
        // The line naming the lock's holder after it: register_directory_test.
        const std::string first_line = second.err.substr(0, second.err.find('\n') + 1);
        EXPECT_NE(first_line.find("another session"), std::string::npos) << second.err;
        EXPECT_TRUE(first_line.ends_with(".\n")) << second.err;
    };

    pty_session first(dir.path());
    first.wait_for_text("LOGIN FORM");
    check_refused("first at its login form");
    first.type("jail\r");
    first.type("open\r");
    first.type("k");
    first.type("5\r");
    first.type("open");
    first.type("x\r");
    first.type("P1\r");
    first.wait_for_text("DELETED SUCCESFULLY...");
    check_refused("first after a deletion replaced the records file");
    EXPECT_EQ(stored(), without(records(3), "P1"));

    first.type("k");
    first.type("n\r");
    first.type("k");
    first.type("6\r");
    first.type("k");
    EXPECT_EQ(first.wait_exit(), 0);

    // With the first gone, a new session starts as usual.
    script_result next = run_script(dir.path(), "jail\nopen\nk6\nk");
    EXPECT_TRUE(WIFEXITED(next.status) && WEXITSTATUS(next.status) == 0) << next.err;
    EXPECT_NE(next.out.find("THANK YOU FOR USING THIS SOFTWARE"), std::string::npos);
}

// A temp left by a crash goes before the login form; a link in its place
// goes as a link, its target untouched.
TEST_F(StartUp, StaleTempIsRemovedAtStart) {
    const std::string kept = records(3);
    plant(kept);
    write_file(dir.file("victim"), "keep me");
    for (bool as_link : {false, true}) {
        SCOPED_TRACE(as_link ? "temp a link" : "temp a half-written copy");
        if (as_link) {
            std::filesystem::create_symlink("victim", dir.file(temp_file_name));
        } else {
            write_file(dir.file(temp_file_name), records(2) + "half");
        }
        pty_session program(dir.path());
        program.wait_for_text("LOGIN FORM");
        EXPECT_FALSE(
            std::filesystem::exists(std::filesystem::symlink_status(dir.file(temp_file_name))));
        EXPECT_EQ(stored(), kept);
        EXPECT_EQ(read_file(dir.file("victim")), "keep me");
    }
}

}  // namespace
