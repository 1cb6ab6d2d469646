// The register survives the program being killed outright (SIGKILL, which
// no program can catch) at any moment of a deletion, an add or an edit:
// afterwards `filename` is a whole number of records and holds either the
// old content or the new, never a mix and never less, and the program
// started again works normally. Also: one session per register directory,
// and a `temp` left by a crash goes at the next start.
//
// The kill moments are drawn with a fixed seed, spread over the time the
// operation takes on this machine (measured first, uncut).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "login.hpp"
#include "pty_session.hpp"
#include "record.hpp"
#include "storage.hpp"
#include "register_image.hpp"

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

std::vector<std::string> field_texts(const std::string& id) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < shown_field_count; ++i) {
        texts.push_back(id + " field " + std::to_string(i + 1));
    }
    return texts;
}

rcrd added_record(const std::string& id) {
    rcrd r;
    start_record(r, id);
    auto texts = field_texts(id);
    for (std::size_t i = 0; i < shown_field_count; ++i) set_field(r, shown_fields[i], texts[i]);
    return r;
}

// The register with record `index`'s emergency phone number changed.
std::string with_phone(std::string bytes, std::size_t index, const std::string& phone) {
    rcrd r;
    std::memcpy(&r, bytes.data() + index * record_size, record_size);
    set_field(r, shown_fields[16], phone);
    bytes.replace(index * record_size, record_size, bytes_of(r));
    return bytes;
}

// What the kills left: how often the register held the old content and how
// often the new.
struct kill_tally {
    int old_content = 0;
    int new_content = 0;
    int stale_temps = 0;  // temp left by a kill, removed by the next start
};

class RegisterDir : public testing::Test {
protected:
    void SetUp() override {
        auto problem = store_settings({"jail", quick_password_hash("open")},
                                      dir.file(settings_file_name).c_str());
        ASSERT_FALSE(problem) << *problem;
    }

    std::string register_bytes() const { return read_file(dir.file(records_file_name)); }
    bool temp_exists() const { return file_exists(dir.file(temp_file_name)); }

    // Starts the program and logs in; returns it at the main menu.
    std::unique_ptr<pty_session> start() const {
        auto program = std::make_unique<pty_session>(dir.path());
        program->type("jail\r");
        program->type("open\r");
        program->type("k");
        program->wait_for_input();
        program->take();
        return program;
    }

    scratch_dir dir;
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
        const std::string now = register_bytes();
        ASSERT_EQ(now.size() % record_size, 0u) << "a piece of a record after a kill";
        if (now == before) {
            ++tally.old_content;
        } else {
            ASSERT_EQ(now, after) << "neither the old register nor the new after a kill "
                                  << delay.count() << " us in";
            ++tally.new_content;
        }
        if (temp_exists()) ++tally.stale_temps;
    }

    // Kills a program whose last key started one record's write: every
    // other kill while the write is made durable, the rest at a drawn moment.
    void kill_during_write(pty_session& program, int k, microseconds span,
                           const std::string& before, const std::string& after, kill_tally& tally) {
        microseconds delay{0};
        if (k % 2 == 0) {
            wait_for_call(program.pid(), SYS_fsync);
        } else {
            delay = draw_delay(span);
        }
        kill_and_check(program, delay, before, after, tally);
    }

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

    // Waits until temp holds a drawn share of `size` bytes, or the copy is
    // over.
    void wait_for_temp_share(std::size_t size) {
        std::uniform_real_distribution<double> pick(0.0, 1.0);
        const auto share = static_cast<std::uintmax_t>(pick(random_) * static_cast<double>(size));
        const auto deadline = clock_type::now() + std::chrono::seconds(10);
        const std::string temp = dir.file(temp_file_name);
        std::error_code absent;
        while (clock_type::now() < deadline) {
            auto held = std::filesystem::file_size(temp, absent);
            if (absent || held >= share) break;  // gone: renamed already
        }
    }

    // Waits until the records file changes size or goes: the moment the
    // new register takes the old one's place.
    void wait_for_register_change(std::size_t size) const {
        const auto deadline = clock_type::now() + std::chrono::seconds(10);
        const std::string path = dir.file(records_file_name);
        std::error_code absent;
        while (clock_type::now() < deadline) {
            auto now = std::filesystem::file_size(path, absent);
            if (absent || now != size) break;
        }
    }

    // Waits until the program sits in system call `number` (a wait on the
    // disk, such as fsync, shows there), or the call is over.
    static void wait_for_call(pid_t pid, long number) {
        const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
        const auto deadline = clock_type::now() + std::chrono::seconds(5);
        while (clock_type::now() < deadline) {
            std::ifstream in(path);
            if (!in) break;  // cannot look (or gone): kill now
            long current = -1;
            in >> current;                                         // "running" while on a processor
            if (current == number || current == SYS_ppoll) break;  // in it, or back at the keys
        }
    }

    // Every kill that lost a record has failed the test before this.
    static void report(const char* what, int kills, const kill_tally& t) {
        std::printf(
            "%s: crashes tried %d, old content %d, new content %d, stale temp removed "
            "at restart %d, records lost 0\n",
            what, kills, t.old_content, t.new_content, t.stale_temps);
    }

    std::mt19937 random_{20261222};
};

// Deletions run a copy of the whole register into temp and a rename.
TEST_F(Crash, KilledDuringDeletionsOfALargeRegister) {
    std::string current = records(large_register);
    write_file(dir.file(records_file_name), current);

    // One deletion uncut, to measure how long one takes.
    auto program = start();
    program->type("5\r");
    program->type("open");
    program->type("x\r");
    auto began = clock_type::now();
    program->type("P0\r");
    program->wait_for_text("DELETED SUCCESFULLY...");
    auto span = std::chrono::duration_cast<microseconds>(clock_type::now() - began);
    current = without(current, "P0");
    ASSERT_EQ(register_bytes(), current);
    program.reset();

    const int kills = 24 / kill_scale;
    kill_tally tally;
    std::uniform_int_distribution<int> pick_record(1, large_register - 1);
    for (int k = 0; k < kills; ++k) {
        const std::string id = "P" + std::to_string(pick_record(random_));
        SCOPED_TRACE("kill " + std::to_string(k) + ", deleting " + id);
        program = restart();
        program->type("5\r");
        program->type("open");
        program->type("x\r");
        // Ready before the last key: copying the register takes a while.
        const std::string after = without(current, id);
        program->type(id + "\r");
        // The kills land in turn in the middle of the copy (once temp holds
        // a drawn share of the records), while temp is made durable, the
        // moment the records file changes, and at a drawn moment.
        microseconds delay{0};
        switch (k % 4) {
            case 0: wait_for_temp_share(current.size()); break;
            case 1: wait_for_call(program->pid(), SYS_fsync); break;
            case 2: wait_for_register_change(current.size()); break;
            default: delay = draw_delay(span, false); break;
        }
        kill_and_check(*program, delay, current, after, tally);
        if (HasFatalFailure()) return;
        current = register_bytes();
    }
    check_works("P" + std::to_string(large_register - 1),
                "Name " + std::to_string(large_register - 1));
    std::printf("one deletion of %d records took %lld us\n", large_register,
                static_cast<long long>(span.count()));
    report("deletions", kills, tally);
}

// An add appends one record after scanning the register for its ID.
TEST_F(Crash, KilledDuringAdds) {
    std::string current = records(large_register);
    write_file(dir.file(records_file_name), current);

    auto add_up_to_last_field = [](pty_session& program, const std::string& id) {
        program.type("1\r");
        program.type("first\r");
        program.type(id + "\r");
        auto texts = field_texts(id);
        for (std::size_t i = 0; i + 1 < texts.size(); ++i) program.type(texts[i] + "\r");
        return texts.back() + "\r";
    };

    auto program = start();
    std::string last = add_up_to_last_field(*program, "A0");
    auto began = clock_type::now();
    program->type(last);
    program->wait_for_text("YOUR RECORD IS ADDED...");
    auto span = std::chrono::duration_cast<microseconds>(clock_type::now() - began);
    current += bytes_of(added_record("A0"));
    ASSERT_EQ(register_bytes(), current);
    program.reset();

    const int kills = 16 / kill_scale;
    kill_tally tally;
    for (int k = 1; k <= kills; ++k) {
        const std::string id = "A" + std::to_string(k);
        SCOPED_TRACE("kill " + std::to_string(k) + ", adding " + id);
        program = restart();
        last = add_up_to_last_field(*program, id);
        // Ready before the last key: copying the register takes a while.
        const std::string after = current + bytes_of(added_record(id));
        program->type(last);
        kill_during_write(*program, k, span, current, after, tally);
        if (HasFatalFailure()) return;
        current = register_bytes();
    }
    check_works("A0", "A0 field 1");
    report("adds", kills, tally);
}

// An edit rewrites one record where it lies.
TEST_F(Crash, KilledDuringEdits) {
    std::string current = records(large_register);
    write_file(dir.file(records_file_name), current);

    auto edit_up_to_phone = [](pty_session& program, int index) {
        program.type("3\r");
        program.type("x\r");
        program.type("P" + std::to_string(index) + "\r");
        program.type("17\r");
        program.wait_for_text(phone_prompt);
    };

    const int last_index = large_register - 1;
    auto program = start();
    edit_up_to_phone(*program, last_index);
    auto began = clock_type::now();
    program->type("0113 0\r");
    program->wait_for_text("EDITING COMPLETED...");
    auto span = std::chrono::duration_cast<microseconds>(clock_type::now() - began);
    current = with_phone(current, last_index, "0113 0");
    ASSERT_EQ(register_bytes(), current);
    program.reset();

    const int kills = 16 / kill_scale;
    kill_tally tally;
    std::uniform_int_distribution<int> pick_record(0, large_register - 1);
    for (int k = 1; k <= kills; ++k) {
        const int index = pick_record(random_);
        const std::string phone = "0113 " + std::to_string(k);
        SCOPED_TRACE("kill " + std::to_string(k) + ", editing P" + std::to_string(index));
        program = restart();
        edit_up_to_phone(*program, index);
        const std::string after = with_phone(current, static_cast<std::size_t>(index), phone);
        program->type(phone + "\r");
        kill_during_write(*program, k, span, current, after, tally);
        if (HasFatalFailure()) return;
        current = register_bytes();
    }
    check_works("P1", "Name 1");
    report("edits", kills, tally);
}

// ---------------------------------------------------------------------------
// Start-up

class StartUp : public RegisterDir {};

// While one session runs, a second in the same directory ends at once with
// status 1 and one sentence on standard error, before the login form; also
// after the first has replaced the records file by a deletion.
TEST_F(StartUp, SecondSessionInTheSameDirectoryIsRefused) {
    write_file(dir.file(records_file_name), records(3));
    auto check_refused = [&](const char* when) {
        SCOPED_TRACE(when);
        script_result second = run_script(dir.path(), "jail\nopen\nk6\nk");
        EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 1) << second.status;
        EXPECT_EQ(second.out, "") << "the refused session showed its screens";
        ASSERT_FALSE(second.err.empty());
        EXPECT_EQ(second.err.find('\n'), second.err.size() - 1) << second.err;
        EXPECT_NE(second.err.find("another session"), std::string::npos) << second.err;
        EXPECT_EQ(second.err[second.err.size() - 2], '.') << second.err;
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
    EXPECT_EQ(register_bytes(), without(records(3), "P1"));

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
    write_file(dir.file(records_file_name), kept);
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
        EXPECT_EQ(register_bytes(), kept);
        EXPECT_EQ(read_file(dir.file("victim")), "keep me");
    }
}

}  // namespace
