// restore through the built admin tool: refused while a session is logged
// in, a damaged backup refused without --force, the replaced register kept
// byte for byte and named first, filename's mode kept, and kills at
// moments spread over a large restore.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "person_records.hpp"
#include "login.hpp"
#include "register_session.hpp"
#include "held_process.hpp"
#include "storage.hpp"

namespace {

using register_image::records;
namespace fs = std::filesystem;

// The stamp is a UTC second, so two restores within one second would want the same name; the
// optional number at the end tells them apart. Used with regex_match, the pattern has to cover the
// whole name.
const std::regex kept_name("filename\\.before-restore-20[0-9]{6}T[0-9]{6}Z(-[0-9]+)?");

std::vector<std::string> kept_copies(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // The test is on the prefix alone, looser than the pattern above, so directories and names
        // with no date are listed too. The test of --keep relies on that to see what was left
        // standing.
        if (name.starts_with("filename.before-restore-")) names.push_back(name);
    }
    // A directory is read in no set order; sorting lets a test compare the whole list, and puts
    // dated names oldest first.
    std::sort(names.begin(), names.end());
    return names;
}

// The kept copy a restore named on standard error, or "".
std::string named_copy(const std::string& err) {
    std::smatch found;
    // The pattern needs the final period and the newline, so a sentence cut short by a kill gives
    // "" and not half a name. Names may hold periods themselves, and the last one before the
    // newline is taken as the sentence's.
    static const std::regex sentence("kept the register being replaced as ([^\\n]*)\\.\\n");
    return std::regex_search(err, found, sentence) ? found[1].str() : "";
}

// Backups live in a second scratch directory, so the register's own directory holds just what the
// tool puts there and the listings of kept copies and temp stay exact. Both directories are new
// for each test.
class Restore : public admin_tool_test {
protected:
    std::string backup_file() const { return elsewhere.file("backup"); }
    // A restore refused: the register as it was, no copy kept, no temp.
    void expect_nothing_restored(const std::string& old_register) const {
        EXPECT_EQ(stored(), old_register);
        EXPECT_TRUE(kept_copies(dir.path()).empty());
        EXPECT_FALSE(file_exists(dir.file("temp")));
    }
    scratch_dir elsewhere;
};

// ---------------------------------------------------------------------------

class RestoreBesideASession : public session::register_test {};

TEST_F(RestoreBesideASession, IsRefusedWhileASessionIsLoggedIn) {
    scratch_dir elsewhere;
    write_file(elsewhere.file("backup"), records(5, "B"));
    plant(records(2));
    start();
    auto refused = admin_in(dir.path(), {"restore", elsewhere.file("backup")});
    EXPECT_EQ(exit_status(refused), 1);
    // The whole message is compared, including the process id of the running session, so the
    // refusal has to name the real holder of the lock. The same command passes after leave(),
    // which shows that nothing but the session stood in its way.
    EXPECT_EQ(refused.err, "prisoner-record-admin: a session is using the register in this directory, and restore "
                           "writes the register; " +
                               lock_held_by(program->pid(), "prisoner-record") + "; try again once the session has ended.\n");
    EXPECT_EQ(stored(), records(2));
    EXPECT_TRUE(kept_copies(dir.path()).empty());
    leave();
    auto after = admin_in(dir.path(), {"restore", elsewhere.file("backup")});
    EXPECT_EQ(exit_status(after), 0) << after.err;
    EXPECT_EQ(stored(), records(5, "B"));
}

TEST_F(Restore, KeepsTheReplacedRegisterByteForByteAndFilenamesMode) {
    // Five loose bytes after the third record make the old register a damaged one. The kept copy
    // must hold them as well, so it has to be a copy of bytes and not of the records read from
    // them.
    const std::string old_register = records(3) + "piece";
    write_file(dir.file("filename"), old_register, 0640);
    write_file(backup_file(), records(7, "B"));
    auto r = admin({"restore", backup_file()});
    ASSERT_EQ(exit_status(r), 0) << r.err;
    const std::string kept = named_copy(r.err);
    EXPECT_TRUE(std::regex_match(kept, kept_name)) << r.err;
    // The order of the two lines matters: the copy is named before the restore is reported, so
    // someone whose restore stops in between still knows where the old register is.
    EXPECT_EQ(r.err, "prisoner-record-admin: kept the register being replaced as " + kept +
                         ".\nprisoner-record-admin: restored 7 records from " + backup_file() + ".\n");
    EXPECT_EQ(read_file(dir.file(kept)), old_register);
    EXPECT_EQ(stored(), records(7, "B"));
    struct stat st {};
    ASSERT_EQ(stat(dir.file("filename").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. The restored filename takes
    // over 0640 from the file it replaces, while the kept copy is readable by its owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(stat(dir.file(kept).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Again at once: a kept copy of its own, the first one as it was.
    write_file(backup_file(), records(1, "C"));
    auto again = admin({"restore", backup_file()});
    ASSERT_EQ(exit_status(again), 0) << again.err;
    EXPECT_NE(named_copy(again.err), kept);
    // The second restore keeps what the first one put in place, the seven B records, and not the
    // oldest register again.
    EXPECT_EQ(read_file(dir.file(named_copy(again.err))), records(7, "B"));
    EXPECT_EQ(read_file(dir.file(kept)), old_register);
    EXPECT_EQ(kept_copies(dir.path()).size(), 2u);
    EXPECT_FALSE(file_exists(dir.file("temp")));

    // No register yet: nothing to keep.
    scratch_dir fresh;
    auto first = admin_in(fresh.path(), {"restore", backup_file()});
    EXPECT_EQ(exit_status(first), 0) << first.err;
    // With no register to replace there is no kept copy and no line about one. The count of one
    // also checks the singular.
    EXPECT_EQ(first.err, "prisoner-record-admin: restored 1 record from " + backup_file() + ".\n");
    EXPECT_EQ(read_file(fresh.file("filename")), records(1, "C"));
}

// --keep N: the oldest kept copies beyond the newest N go, each named; the
// one just made is one of the N whatever the others' names say (one from a
// clock set ahead here), and only regular files of exactly the dated name
// go.
TEST_F(Restore, KeepRemovesTheOldestKeptCopiesButNeverTheOneJustMade) {
    const std::string prefix = "filename.before-restore-";
    for (const char* stamp : {"20200101T000000Z", "20210101T000000Z", "20210101T000000Z-2", "29990101T000000Z",
                              "notadate"}) {
        write_file(dir.file(prefix + stamp), records(1, "K"));
    }
    // A directory with a properly dated name, older than all the rest: it would be the first to go
    // if names alone decided.
    ASSERT_EQ(mkdir(dir.file(prefix + "20190101T000000Z").c_str(), 0700), 0);
    plant(records(2));
    write_file(backup_file(), records(3, "B"));
    auto r = admin({"restore", "--keep", "2", backup_file()});
    ASSERT_EQ(exit_status(r), 0) << r.err;
    const std::string kept = named_copy(r.err);
    // With --keep 2 the copy just made takes one place and the one dated 2999 the other, so three
    // go, oldest first, with the numbered 20210101T000000Z-2 after its plain twin. Removal is
    // reported after the restore has succeeded.
    EXPECT_NE(r.err.find("restored 3 records from " + backup_file() + ".\n"
                         "prisoner-record-admin: removed " + prefix + "20200101T000000Z, older than the newest 2.\n"
                         "prisoner-record-admin: removed " + prefix + "20210101T000000Z, older than the newest 2.\n"
                         "prisoner-record-admin: removed " + prefix + "20210101T000000Z-2, older than the newest 2.\n"),
              std::string::npos)
        << r.err;
    // The sorted list sets the new copy between 2019 and 2999. The directory and the undated name
    // survive, and neither used up one of the two places.
    EXPECT_EQ(kept_copies(dir.path()), (std::vector<std::string>{prefix + "20190101T000000Z", kept,
                                                                 prefix + "29990101T000000Z", prefix + "notadate"}));
    EXPECT_EQ(read_file(dir.file(kept)), records(2));
    EXPECT_EQ(stored(), records(3, "B"));
    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{"restore", "--keep", "0", backup_file()},
          std::vector<std::string>{"restore", "--as-of", "2026-01-01", "--id", "A", "--keep", "1"}}) {
        EXPECT_EQ(exit_status(admin(wrong)), 2) << testing::PrintToString(wrong);
    }
    // Neither wrong command line removed anything: the four entries are still there.
    EXPECT_EQ(kept_copies(dir.path()).size(), 4u);
}

TEST_F(Restore, ADamagedBackupIsRefusedWithoutForce) {
    const std::string a1 = register_image::record_image("A1", "Ann");
    // An empty `restored` means that --force puts the backup back byte for byte. Only the trailing
    // piece differs: its 100 bytes are no record and are dropped, so two whole records remain. The
    // field of 30 letters fills its width and leaves no room for a NUL.
    struct {
        const char* name;
        std::string bytes;
        std::string problem;  // the first problem's line
        std::string restored;  // what --force puts back
    } cases[] = {
        {"trailing piece", records(2, "B") + std::string(100, 'x'),
         "a trailing piece of 100 bytes after record 2 is not a record", records(2, "B")},
        {"field without its NUL", with(a1, "pri_name", std::string(30, 'N')),
         "record 1 (ID \"A1\"): field pri_name has no NUL within its 30 bytes", ""},
        {"empty ID", register_image::record_image("", "Nobody"), "record 1: the ID is empty", ""},
        {"ID stored twice", a1 + records(1, "B") + a1, "ID \"A1\" is stored 2 times: records 1, 3", ""},
    };
    const std::string old_register = records(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plant(old_register);
        write_file(backup_file(), c.bytes);
        auto r = admin({"restore", backup_file()});
        EXPECT_EQ(exit_status(r), 1);
        // Each case has exactly one problem, so the message is its line followed by the count of
        // 1; a second problem would change both.
        EXPECT_EQ(r.err, "prisoner-record-admin: " + backup_file() + ": " + c.problem +
                             ".\nprisoner-record-admin: " + backup_file() +
                             " has 1 problem (as check reports them); nothing was restored; restore --force "
                             "restores it anyway.\n");
        expect_nothing_restored(old_register);

        auto forced = admin({"restore", "--force", backup_file()});
        EXPECT_EQ(exit_status(forced), 0) << forced.err;
        EXPECT_EQ(stored(), c.restored.empty() ? c.bytes : c.restored);
        ASSERT_EQ(kept_copies(dir.path()).size(), 1u);
        // The forced run leaves a kept copy behind. It has to go before the next case, which
        // expects to find none after its refusal.
        fs::remove(dir.file(kept_copies(dir.path())[0]));
    }
    // Not a register at all, or this very one.
    plant(old_register);
    fs::create_directory(elsewhere.file("folder"));
    // The last name is relative and so means the register itself in the directory the tool runs
    // in. Each of the three gets a single line of explanation and leaves the register alone.
    for (const std::string& backup : {elsewhere.file("folder"), elsewhere.file("missing"), std::string("filename")}) {
        auto r = admin({"restore", backup});
        EXPECT_EQ(exit_status(r), 1) << backup;
        EXPECT_EQ(lines_in(r.err), 1) << r.err;
        EXPECT_EQ(stored(), old_register);
    }
}

// A backup that would take most of the register away: asked for with
// --force, and the register kept before it goes, as always.
TEST_F(Restore, AnEmptyOrMuchSmallerBackupIsRefusedWithoutForce) {
    // The rows sit on both sides of each limit. Half of 300 is accepted and 149 refused; 51 of 150
    // is under half yet accepted, with 99 records lost, while 50 loses 100 and is refused. A loss
    // of 2 out of 3 passes, but an empty backup is refused whenever the register holds a record.
    struct {
        int stored, backup;
        bool refused;
    } cases[] = {
        {300, 0, true},    {300, 149, true},  {300, 150, false}, {150, 51, false},
        {150, 50, true},   {3, 0, true},      {0, 0, false},     {3, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.stored) + " records stored, " + std::to_string(c.backup) + " in the backup");
        const std::string old_register = records(c.stored);
        plant(old_register);
        // For no records the file itself is removed, so this case covers an absent register and
        // not an empty one.
        if (c.stored == 0) fs::remove(dir.file("filename"));
        for (const auto& name : kept_copies(dir.path())) fs::remove(dir.file(name));
        write_file(backup_file(), records(c.backup, "B"));
        auto r = admin({"restore", backup_file()});
        if (!c.refused) {
            EXPECT_EQ(exit_status(r), 0) << r.err;
            EXPECT_EQ(stored(), records(c.backup, "B"));
            continue;
        }
        EXPECT_EQ(exit_status(r), 1);
        const std::string held = c.backup == 0 ? "no record" : std::to_string(c.backup) + " records";
        EXPECT_EQ(r.err, "prisoner-record-admin: " + backup_file() + " holds " + held +
                             " and the register it would replace " + std::to_string(c.stored) +
                             "; nothing was restored; restore --force restores it anyway.\n");
        expect_nothing_restored(old_register);

        auto forced = admin({"restore", "--force", backup_file()});
        ASSERT_EQ(exit_status(forced), 0) << forced.err;
        EXPECT_EQ(stored(), records(c.backup, "B"));
        // --force lifts the refusal but not the keeping: all the records taken away are in the
        // copy it names.
        EXPECT_EQ(read_file(dir.file(named_copy(forced.err))), old_register);
    }
}

// The files the tool writes that are no register: restore and diff say
// what each is and what reads it, --force or not; a register whose IDs
// begin as such files do is still one.
TEST_F(Restore, AnExportOrAHistoryIsRefusedByRestoreAndDiffSayingWhatReadsIt) {
    plant(records(3));
    const std::string register_bytes = records(3);
    struct {
        std::vector<std::string> made_by;  // writes `file` in the register directory
        std::string looks;
    } cases[] = {
        {{"export", "-o", "file"}, "looks like CSV (its first line names the register's fields), not a register; "
                                   "import reads it"},
        {{"export", "--format", "jsonl", "-o", "file"},
         "looks like JSON Lines (it begins with an object), not a register; import --format jsonl reads it"},
        {{"export", "--spreadsheet", "-o", "file"},
         "begins with a byte-order mark: it is text, such as the CSV export --spreadsheet writes, not a register; "
         "import reads it (with --spreadsheet, a file export --spreadsheet wrote)"},
        {{"export", "--format", "sqlite", "-o", "file"},
         "is an SQLite database, not a register (such as export --format sqlite writes); import reads its rows as "
         "CSV or JSON Lines"},
        {{}, "is a history, not a register; --as-of TIME --history FILE reads the register as it stood at TIME "
             "from it"},
    };
    // A history's header: SQLite's, with the history's application ID.
    std::string history_header = std::string("SQLite format 3\0", 16) + std::string(84, '\0') + std::string(4000, '\0');
    // Up to here the bytes could begin any SQLite database. The application ID at offset 68 is
    // what sets a history apart, and it changes which message is expected.
    history_header.replace(68, 4, "PRH1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.looks);
        if (c.made_by.empty()) {
            write_file(backup_file(), history_header);
        } else {
            // The exports are real ones made by the tool in the register directory, so the
            // messages are tested against what it writes. The rename then moves the file over the
            // last case's backup, which leaves the register directory as it was.
            fs::remove(dir.file("file"));
            ASSERT_EQ(exit_status(admin(c.made_by)), 0);
            fs::rename(dir.file("file"), backup_file());
        }
        // Here --force changes nothing: the words are the same and the register stays, unlike with
        // a damaged or small backup, which it lets through.
        for (const auto& restore : {std::vector<std::string>{"restore", backup_file()},
                                    std::vector<std::string>{"restore", "--force", backup_file()}}) {
            auto r = admin(restore);
            EXPECT_EQ(exit_status(r), 1);
            EXPECT_EQ(r.err, "prisoner-record-admin: " + backup_file() + " " + c.looks + "; nothing was restored.\n");
            expect_nothing_restored(register_bytes);
        }
        for (const auto& diff : {std::vector<std::string>{"diff", backup_file()},
                                 std::vector<std::string>{"diff", "filename", backup_file()}}) {
            auto r = admin(diff);
            // Diff exits with 2 when it cannot compare; 1 is its answer for registers that differ,
            // as the look-alike below shows.
            EXPECT_EQ(exit_status(r), 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "prisoner-record-admin: " + backup_file() + " " + c.looks + ".\n");
        }
    }
    // The first ID begins with a brace, as a JSON Lines file does, and the others with a field
    // name and a byte-order mark. A check of the opening characters alone would turn this register
    // away.
    const std::string look_alike = person("{1", "Ann") + person("pri_id", "Bob") + person("\xEF\xBB\xBF", "Cy");
    write_file(backup_file(), look_alike);
    EXPECT_EQ(exit_status(admin({"diff", backup_file()})), 1);
    auto r = admin({"restore", backup_file()});
    EXPECT_EQ(exit_status(r), 0) << r.err;
    EXPECT_EQ(stored(), look_alike);
}

// ---------------------------------------------------------------------------

TEST_F(Restore, AKillLeavesTheOldOrTheRestoredRegisterAndANamedCopyWhole) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr int count = 30'000, kills = 4;
#else
    constexpr int count = 150'000, kills = 12;
#endif
    // Both registers have the same number of records and differ in their IDs, so the size rule
    // does not refuse the backup and a mixture of the two equals neither.
    const std::string old_register = records(count, "OLD");
    const std::string backup = records(count, "NEW");
    write_file(backup_file(), backup);
    plant(old_register);

    // The whole restore once, uncut: how long it takes.
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(exit_status(admin({"restore", backup_file()})), 0);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(stored(), backup);
    for (const auto& name : kept_copies(dir.path())) fs::remove(dir.file(name));

    // The fixed seed repeats the same draws, but their range follows the timed run, so the actual
    // moments still vary from machine to machine.
    std::mt19937 random(17);
    // A run beside the disk's writeback of the runs before takes longer
    // than the first: the moments reach past its end.
    std::uniform_int_distribution<long> moment(0, 2 * std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    int old_seen = 0, restored_seen = 0, named = 0;
    const std::string err_file = elsewhere.file("err");
    for (int i = 0; i < kills; ++i) {
        plant(old_register);
        // Emptied each time, so that a copy named by an earlier run is not looked for after this
        // one.
        write_file(err_file, "");
        // The first kill the instant the restore has made its temp: always
        // before the end. The others at moments drawn over the timed run.
        pid_t pid;
        if (i == 0) {
            // This run is not given err_file, so no named copy is looked for after the first kill;
            // it is there to guarantee one kill before the end.
            pid = spawn_held(dir.path(), admin_command({"restore", backup_file()}),
                             after_file_made([&](pid_t) { return dir.file(temp_file_name); }));
            ASSERT_GT(pid, 0) << "the restore never made its temp";
        } else {
            pid = spawn(dir.path(), admin_command({"restore", backup_file()}), "", err_file);
            ASSERT_GE(pid, 0);
            std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        }
        // A restore that has already finished stays a zombie until waitpid collects it, so the
        // signal cannot reach another process. Waiting first also means the files are read only
        // once the restore can no longer write.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        const std::string now = stored();
        if (now == old_register) {
            ++old_seen;
        } else {
            ASSERT_EQ(now, backup) << "neither the old register nor the restored one after kill " << i;
            ++restored_seen;
        }
        const std::string kept = named_copy(read_file(err_file));
        if (!kept.empty()) {
            ++named;
            // Naming a copy is a promise that it is complete, so the sentence must not appear
            // before the last byte is in it. A kill that lands earlier may leave an unnamed
            // partial copy, which is not checked, only removed.
            ASSERT_EQ(read_file(dir.file(kept)), old_register) << "the kept copy named is not whole after kill " << i;
        }
        for (const auto& name : kept_copies(dir.path())) fs::remove(dir.file(name));
    }
    // The first kill ensures this, as long as making temp comes before the register is replaced.
    EXPECT_GT(old_seen, 0) << "no kill landed before the restore's end";
    // The next restore removes what a kill left.
    plant(old_register);
    ASSERT_EQ(exit_status(admin({"restore", backup_file()})), 0);
    EXPECT_EQ(stored(), backup);
    EXPECT_FALSE(file_exists(dir.file("temp")));
    // These counts go into the test report and are not checked; they show how the kills were
    // spread over the restore.
    RecordProperty("kills_old", old_seen);
    RecordProperty("kills_restored", restored_seen);
    RecordProperty("kills_after_the_copy_was_named", named);
}

}  // namespace
