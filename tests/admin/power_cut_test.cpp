// Every writer against a power cut at any moment of its work.
//
// Each writer of the register directory runs once in a child process with
// its file calls recorded (power_cut.hpp), and every state a power cut
// could have left on the disk is built from the record and held to what
// the writer promises: the register is the old one or the new one (an add
// may also leave the old one and a short trailing piece, which readers
// ignore; an edit of a record that crosses a 512-byte sector may leave it
// torn at that sector), a kept copy named on standard error is there and
// whole, and whatever success was shown by the moment of the cut is
// durable. A writer joins the test by its row in the table below.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/register_identity.hpp"
#include "command.hpp"
#include "console.hpp"
#include "history/history.hpp"
#include "history/history_watcher.hpp"
#include "login.hpp"
#include "operations.hpp"
#include "power_cut.hpp"
#include "register_image.hpp"
#include "scratch_dir.hpp"
#include "sites/sent_copy.hpp"
#include "storage.hpp"
#include "time/instants.hpp"

namespace {

namespace fs = std::filesystem;
using namespace register_image;
using power_cut::crash;
using power_cut::recorded_run;
using power_cut::tree;

using problem = std::optional<std::string>;

// The tree's register directory, and the paths in it as the tree names them.
constexpr const char* work = "register";
std::string in_register(const std::string& name) { return std::string(work) + "/" + name; }

// ---------------------------------------------------------------------------
// What the writers run in the child

int menu_operation(void (*operation)()) {
    console_start();
    at_program_end(remove_unfinished_files);  // as the program's main does
    operation();
    flush_output();
    return 0;
}

int admin_tool(std::vector<std::string> args) {
    args.insert(args.begin(), admin_tool_name);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return run_admin_tool(static_cast<int>(args.size()), argv.data());
}

// The register's identity its history names (watch makes it, and ties
// the history to it, before it records).
constexpr const char* register_identity_named = "00112233445566778899aabbccddeeff";

// One step of a watcher, as `watch` records it: "recorded step N" once it
// is committed.
int watcher_step() {
    auto recording = history::open_for_recording(history_file_name, register_identity_named, [](std::string_view) {});
    if (!recording) {
        std::fprintf(stderr, "%s\n", recording.why().sentence.c_str());
        return 1;
    }
    history_watcher watcher(*recording);
    if (auto failed = watcher.load()) return 1;
    auto step = watcher.record_step(step_kind::change);
    if (!step || !*step) return 1;
    std::fprintf(stderr, "recorded step %llu\n", static_cast<unsigned long long>((*step)->number));
    return 0;
}

constexpr const char* copy_token = "0123456789abcdef0123456789abcdef";

// sync's copy of what it sent, as a sync makes and keeps it: "kept" once
// it is in place.
int sent_copy_kept() {
    io_error error;
    auto snapshot = register_snapshot::take(error);
    if (!snapshot) return 1;
    auto copy = new_sent_copy::make(*snapshot, "prisoners", "north", copy_token);
    if (!copy) return 1;
    snapshot.reset();
    if (copy->keep()) return 1;
    std::fprintf(stderr, "kept\n");
    return 0;
}

// The register's identity made where there is none yet, as the first
// export --site, sync, watch or history reader makes it: "made ID" once it
// is in place.
int identity_made() {
    auto identity = register_identity();
    if (!identity) return 1;
    std::fprintf(stderr, "made %s\n", identity->c_str());
    return 0;
}

// ---------------------------------------------------------------------------
// What the states are held to

std::string file_or_none(const tree& t, const std::string& path) {
    const std::string* bytes = t.file(path);
    return bytes ? *bytes : "(none)";
}

// The register old or new, and new once `success` has been shown; an add
// may leave the old register and the start of its record.
problem old_or_new(const crash& c, const recorded_run& run, std::string_view success, const std::string& after,
                   bool piece_allowed = false) {
    const std::string* now = c.state.file(in_register(records_file_name));
    const std::string* before = run.before.file(in_register(records_file_name));
    const bool is_new = now && *now == after;
    const bool is_old = before ? now && *now == *before : !now || now->empty();
    const std::string& old = before ? *before : after.substr(0, 0);
    const bool piece = piece_allowed && now && now->size() > old.size() && now->size() < old.size() + image_size &&
                       now->starts_with(old) && after.starts_with(*now);
    if (c.shown.find(success) != std::string_view::npos && !is_new) {
        return "\"" + std::string(success) + "\" was shown, but the register is not the new one (" +
               (now ? register_difference(*now, after) : std::string("no filename")) + ")";
    }
    if (!is_new && !is_old && !piece) {
        return "the register is neither the old one nor the new one (" +
               (now ? register_difference(*now, after) : std::string("no filename")) + ")";
    }
    return std::nullopt;
}

// A file a writer makes: absent or whole until `success` is shown, whole
// from then on.
problem absent_or_whole(const crash& c, const std::string& path, const std::string& whole, std::string_view success) {
    const std::string* now = c.state.file(path);
    if (c.shown.find(success) != std::string_view::npos && (!now || *now != whole)) {
        return "\"" + std::string(success) + "\" was shown, but " + path + " is " +
               (now ? "not whole (" + std::to_string(now->size()) + " bytes)" : std::string("not there"));
    }
    if (now && *now != whole) return path + " is there but not whole (" + std::to_string(now->size()) + " bytes)";
    return std::nullopt;
}

// The name a message gives after `lead` ("kept ... as NAME."), if shown.
std::optional<std::string> named_after(std::string_view shown, std::string_view lead) {
    const std::size_t at = shown.find(lead);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t from = at + lead.size();
    const std::size_t end = shown.find(".\n", from);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(shown.substr(from, end - from));
}

std::string numbers_text(const std::vector<std::uint64_t>& numbers) {
    std::string text = "{";
    for (std::uint64_t n : numbers) text += (text.size() > 1 ? ", " : "") + std::to_string(n);
    return text + "}";
}

// The history in the state: the steps it holds (none without a history
// file) are the old ones or, and once `success` has been shown only, the
// new ones, and each rebuilds byte for byte the register it recorded
// (`registers[n - 1]` after step n). A history the watcher or a reader
// would refuse is the problem.
problem history_is(const crash& c, const std::vector<std::string>& registers, const std::vector<std::uint64_t>& old,
                   const std::vector<std::uint64_t>& wanted, std::string_view success) {
    const bool shown = c.shown.find(success) != std::string_view::npos;
    const std::string path = in_register(history_file_name);
    scratch_dir copy;
    std::vector<history_step> steps;
    std::optional<history> h;
    if (c.state.file(path)) {
        tree files;
        for (const auto& [name, bytes] : c.state.files) {
            if (name.starts_with(path)) files.files[name.substr(std::string(work).size() + 1)] = bytes;
        }
        power_cut::write_tree(files, copy.path());
        auto opened = history::open_for_reading(copy.file(history_file_name));
        if (!opened) return "the history is refused: " + opened.why().sentence;
        h.emplace(std::move(*opened));
        auto listed = h->each_step({}, [&](const history_step& s) {
            steps.insert(steps.begin(), s);
            return true;
        });
        if (listed) return "the history cannot be read: " + listed->sentence;
    }
    std::vector<std::uint64_t> numbers;
    for (const history_step& step : steps) numbers.push_back(step.number);
    if (numbers != wanted && (shown || numbers != old)) {
        return "the history holds the steps " + numbers_text(numbers) + ", " + numbers_text(wanted) +
               (shown ? "" : " or " + numbers_text(old)) + " expected";
    }
    for (const history_step& step : steps) {
        const std::string rebuilt_path = copy.file("rebuilt." + std::to_string(step.number));
        unique_file rebuilt(::open(rebuilt_path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600), rebuilt_path);
        if (auto failed = h->rebuild(step, rebuilt)) {
            return "step " + std::to_string(step.number) + " does not rebuild: " + failed->sentence;
        }
        const std::string difference = register_difference(read_file(rebuilt_path), registers[step.number - 1]);
        if (!difference.empty()) return "step " + std::to_string(step.number) + " rebuilds wrong: " + difference;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// The writers

std::string csv_row(const std::string& id, const std::string& name) { return id + "," + name + std::string(16, ','); }
std::string csv_of(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::string text;
    for (const auto& field : stored_layout) text += std::string(text.empty() ? "" : ",") + std::string(field.name);
    text += "\n";
    for (const auto& [id, name] : rows) text += csv_row(id, name) + "\n";
    return text;
}

std::string add_keys(const std::string& id) {
    std::string keys = "first\n" + id + "\n";
    for (const auto& text : added_fields(id)) keys += text + "\n";
    return keys + "nx";
}
// Choice 18, the whole record, so that a record half new and half old shows.
std::string edit_keys(const std::string& id) {
    std::string keys = "name\n" + id + "\n18\n";
    for (const auto& text : added_fields(id)) keys += text + "\n";
    return keys + "n\nx";
}
std::string delete_keys(const std::string& id) { return "openname\n" + id + "\nxn\nx"; }

std::string replaced(std::string bytes, std::size_t record, const std::string& image) {
    return bytes.replace(record * image_size, image_size, image);
}

// The register directory with its files, and the files beside it.
void plant(const fs::path& root, const std::map<std::string, std::string>& files) {
    fs::create_directories(root / work);
    for (const auto& [path, bytes] : files) {
        fs::create_directories((root / path).parent_path());
        write_file(root / path, bytes);
    }
}

// The directory a test's code works in for a while (the module calls name
// their files relative to it).
class working_in {
public:
    explicit working_in(const fs::path& dir) : left_(fs::current_path()) { fs::current_path(dir); }
    ~working_in() { fs::current_path(left_); }

private:
    fs::path left_;
};

// A history of the register as it stands, then a step for each register
// of `then` in turn.
std::vector<micro_time> step_times;

void record_steps(const fs::path& dir, const std::vector<std::string>& then = {}) {
    working_in here(dir);
    write_file(identity_file_name, std::string(register_identity_named) + "\n");
    auto recording = history::open_for_recording(history_file_name, register_identity_named, [](std::string_view) {});
    ASSERT_TRUE(recording) << recording.why().sentence;
    history_watcher watcher(*recording);
    ASSERT_FALSE(watcher.load());
    step_times.clear();
    for (std::size_t i = 0; i <= then.size(); ++i) {
        if (i > 0) write_file(records_file_name, then[i - 1]);
        auto step = watcher.record_step(step_kind::change);
        ASSERT_TRUE(step && *step);
        step_times.push_back((*step)->time);
    }
}

// Step n's time as TIME, to the microsecond (the planted history's).
std::string step_time(std::size_t n) { return utc_text_to_the_microsecond(step_times.at(n - 1)); }

// A login of one operator, in the register directory.
void plant_login(const fs::path& root) {
    plant(root, {});
    ASSERT_FALSE(store_settings({"jail", quick_password_hash("open")}, (root / in_register(settings_file_name)).c_str()));
}

// The login tool's end: "stored" once login.conf is.
int login_stored(const std::optional<std::string>& failed) {
    if (failed) return 1;
    std::fprintf(stderr, "stored\n");
    return 0;
}

// login.conf the old login or the new one, the new one once stored.
problem login_old_or_new(const crash& c, const recorded_run& run) {
    const std::string path = in_register(settings_file_name);
    const std::string now = file_or_none(c.state, path);
    const std::string after = file_or_none(run.after, path);
    if (c.shown.find("stored") != std::string_view::npos && now != after) {
        return "the login was stored, but login.conf is not the new one";
    }
    if (now != after && now != file_or_none(run.before, path)) {
        return "login.conf is neither the old login nor the new one";
    }
    return std::nullopt;
}

struct writer {
    const char* name;
    std::function<void(const fs::path& root)> plant;
    std::function<int()> run;
    std::string input;
    // The state against the run (which holds the directory before and after).
    std::function<problem(const crash&, const recorded_run&)> check;
};

std::vector<writer> writers() {
    const std::string three = records(3);
    const std::string five = records(5);
    const std::string first_edited = replaced(three, 0, added_record("P0"));
    const std::string middle_edited = replaced(three, 1, added_record("P1"));
    const std::string two_new = stored_record({"N1", "New One"}) + stored_record({"N2", "New Two"});
    const std::string updated = replaced(three, 1, stored_record({"P1", "Changed"})) + stored_record({"N1", "New One"});
    const std::string backup = records(2, "B");
    const std::string new_login_hash = quick_password_hash("shut");
    std::vector<writer> all;

    all.push_back({"the menu's add", [=](const fs::path& root) { plant(root, {{in_register(records_file_name), three}}); },
                   [] { return menu_operation(add); }, add_keys("A1"),
                   [=](const crash& c, const recorded_run& run) {
                       return old_or_new(c, run, "YOUR RECORD IS ADDED", three + added_record("A1"), true);
                   }});
    all.push_back({"the menu's first add", [](const fs::path& root) { plant(root, {}); },
                   [] { return menu_operation(add); }, add_keys("A1"),
                   [](const crash& c, const recorded_run& run) {
                       return old_or_new(c, run, "YOUR RECORD IS ADDED", added_record("A1"), true);
                   }});
    all.push_back({"the menu's edit of a record within a sector",
                   [=](const fs::path& root) { plant(root, {{in_register(records_file_name), three}}); },
                   [] { return menu_operation(edit); }, edit_keys("P0"),
                   [=](const crash& c, const recorded_run& run) {
                       return old_or_new(c, run, "EDITING COMPLETED", first_edited);
                   }});
    // Record 1 lies across the first sector boundary (byte 512): its edit
    // may be torn there, and nowhere else.
    all.push_back({"the menu's edit of a record across a sector",
                   [=](const fs::path& root) { plant(root, {{in_register(records_file_name), three}}); },
                   [] { return menu_operation(edit); }, edit_keys("P1"),
                   [=](const crash& c, const recorded_run& run) -> problem {
                       std::string torn = three;
                       torn.replace(image_size, 512 - image_size, middle_edited.substr(image_size, 512 - image_size));
                       const std::string* now = c.state.file(in_register(records_file_name));
                       if (now && *now == torn && c.shown.find("EDITING COMPLETED") == std::string_view::npos) {
                           return std::nullopt;
                       }
                       return old_or_new(c, run, "EDITING COMPLETED", middle_edited);
                   }});
    all.push_back({"the menu's delete", [=](const fs::path& root) { plant(root, {{in_register(records_file_name), five}}); },
                   [] { return menu_operation(delete_func); }, delete_keys("P2"),
                   [=](const crash& c, const recorded_run& run) {
                       return old_or_new(c, run, "DELETED SUCCESFULLY", without(five, "P2"));
                   }});
    all.push_back({"import",
                   [=](const fs::path& root) {
                       plant(root, {{in_register(records_file_name), records(2)},
                                    {"rows.csv", csv_of({{"N1", "New One"}, {"N2", "New Two"}})}});
                   },
                   [] { return admin_tool({"import", "../rows.csv"}); }, "",
                   [=](const crash& c, const recorded_run& run) {
                       return old_or_new(c, run, "imported 2 records", records(2) + two_new);
                   }});
    all.push_back({"import into an empty register",
                   [](const fs::path& root) {
                       plant(root, {{"rows.csv", csv_of({{"N1", "New One"}, {"N2", "New Two"}})}});
                   },
                   [] { return admin_tool({"import", "../rows.csv"}); }, "",
                   [=](const crash& c, const recorded_run& run) {
                       return old_or_new(c, run, "imported 2 records", two_new);
                   }});
    all.push_back({"import --update",
                   [=](const fs::path& root) {
                       plant(root, {{in_register(records_file_name), three},
                                    {"rows.csv", csv_of({{"P1", "Changed"}, {"N1", "New One"}})}});
                   },
                   [] { return admin_tool({"import", "--update", "../rows.csv"}); }, "",
                   [=](const crash& c, const recorded_run& run) {
                       return old_or_new(c, run, "updated 1 record", updated);
                   }});
    all.push_back({"restore",
                   [=](const fs::path& root) {
                       plant(root, {{in_register(records_file_name), three}, {"backup.bin", backup}});
                   },
                   [] { return admin_tool({"restore", "../backup.bin"}); }, "",
                   [=](const crash& c, const recorded_run& run) -> problem {
                       if (auto kept = named_after(c.shown, "kept the register being replaced as ")) {
                           if (file_or_none(c.state, in_register(*kept)) != three) {
                               return "the kept copy " + *kept + " was named, but it is not the old register";
                           }
                       }
                       return old_or_new(c, run, "restored 2 records", backup);
                   }});
    all.push_back({"backup to a file",
                   [=](const fs::path& root) {
                       plant(root, {{in_register(records_file_name), three}});
                       fs::create_directory(root / "copies");
                   },
                   [] { return admin_tool({"backup", "../copies/copy"}); }, "",
                   [=](const crash& c, const recorded_run&) {
                       return absent_or_whole(c, "copies/copy", three, "copied 3 records");
                   }});
    all.push_back({"backup --into a new folder",
                   [=](const fs::path& root) { plant(root, {{in_register(records_file_name), three}}); },
                   [] { return admin_tool({"backup", "--into", "backups"}); }, "",
                   [=](const crash& c, const recorded_run&) -> problem {
                       for (const std::string& path : c.state.names_in(in_register("backups"), "filename-")) {
                           if (path.ends_with(".tmp")) continue;  // a writer's, gone with the next backup
                           if (auto wrong = absent_or_whole(c, path, three, "\n")) return wrong;
                       }
                       if (auto copy = named_after(c.shown, "copied 3 records to ")) {
                           return absent_or_whole(c, in_register(*copy), three, "copied");
                       }
                       return std::nullopt;
                   }});
    all.push_back({"the login tool", [](const fs::path& root) { plant_login(root); },
                   [=] { return login_stored(store_settings({"warden", new_login_hash})); }, "", login_old_or_new});
    all.push_back({"the login tool's operators", [](const fs::path& root) { plant_login(root); },
                   [=] {
                       return login_stored(store_operators({{"jail", new_login_hash, operator_role::supervisor},
                                                            {"bob", new_login_hash, operator_role::clerk}}));
                   },
                   "", login_old_or_new});
    all.push_back({"a watcher's first step",
                   [=](const fs::path& root) { plant(root, {{in_register(records_file_name), three}}); },
                   watcher_step, "",
                   [=](const crash& c, const recorded_run&) {
                       return history_is(c, {three}, {}, {1}, "recorded step 1");
                   }});
    all.push_back({"a watcher's step",
                   [=](const fs::path& root) {
                       plant(root, {{in_register(records_file_name), three}});
                       record_steps(root / work);
                       write_file(root / in_register(records_file_name), middle_edited + added_record("A1"));
                   },
                   watcher_step, "",
                   [=](const crash& c, const recorded_run&) {
                       return history_is(c, {three, middle_edited + added_record("A1")}, {1}, {1, 2}, "recorded step 2");
                   }});
    // Pruned before its third step: the second becomes the first.
    all.push_back({"history prune",
                   [=](const fs::path& root) {
                       plant(root, {{in_register(records_file_name), three}});
                       record_steps(root / work, {middle_edited, five});
                   },
                   [] { return admin_tool({"history", "prune", "--before", step_time(3)}); }, "",
                   [=](const crash& c, const recorded_run&) {
                       return history_is(c, {three, middle_edited, five}, {1, 2, 3}, {2, 3}, "removed 1 step");
                   }});
    // Never a torn or empty identity, which every command would refuse
    // from then on; and the one shown made is the one that stays.
    all.push_back({"the register's identity",
                   [=](const fs::path& root) { plant(root, {{in_register(records_file_name), three}}); },
                   identity_made, "",
                   [=](const crash& c, const recorded_run& run) -> problem {
                       const std::string* now = c.state.file(in_register(identity_file_name));
                       const std::string made = file_or_none(run.after, in_register(identity_file_name));
                       if (now && *now != made) return "the identity is neither absent nor the one made";
                       if (!now && c.shown.find("made ") != std::string_view::npos) {
                           return "the identity was shown made, but it is not there";
                       }
                       return std::nullopt;
                   }});
    all.push_back({"sync's first copy",
                   [=](const fs::path& root) { plant(root, {{in_register(records_file_name), three}}); },
                   sent_copy_kept, "",
                   [=](const crash& c, const recorded_run&) {
                       return absent_or_whole(c, in_register("sync/prisoners-north." + std::string(copy_token)), three,
                                              "kept");
                   }});
    all.push_back({"sync's copy over its spare",
                   [=](const fs::path& root) {
                       plant(root, {{in_register(records_file_name), three},
                                    {in_register("sync/prisoners-north.fedcba9876543210fedcba9876543210"), records(1)},
                                    {in_register("sync/prisoners-north.spare"), records(7)}});
                   },
                   sent_copy_kept, "",
                   [=](const crash& c, const recorded_run&) {
                       return absent_or_whole(c, in_register("sync/prisoners-north." + std::string(copy_token)), three,
                                              "kept");
                   }});
    return all;
}

const std::vector<writer>& writer_table() {
    static const std::vector<writer> table = writers();
    return table;
}

class PowerCut : public testing::TestWithParam<std::size_t> {
protected:
    static void SetUpTestSuite() {
        use_settings({"jail", quick_password_hash("open")});  // the deletion gate's
        admit_password("open");
    }
};

TEST_P(PowerCut, EveryStateIsTheOldOrTheNewAndWhatWasShownIsDurable) {
    const writer& w = writer_table()[GetParam()];
    scratch_dir scratch;
    const fs::path root = scratch.file("disk");
    w.plant(root);
    ASSERT_FALSE(HasFatalFailure());
    const recorded_run run = power_cut::record_run(root, work, w.run, w.input);
    ASSERT_TRUE(run.exited_with(0)) << "the writer failed (status " << run.status << "):\n" << run.output;
    const power_cut::verdict v = power_cut::each_crash(run, [&](const crash& c) { return w.check(c, run); });
    std::printf("%s: %zu states after a power cut checked, from %d file calls\n", w.name, v.states, run.calls->count);
    EXPECT_EQ(v.wrong, 0u) << v.problems << "the writer's output:\n"
                           << run.output << "its file calls:\n"
                           << file_call_log::describe(*run.calls);
    // Some state must have been the old one for the test to mean anything.
    EXPECT_GT(v.states, 1u);
}

std::string writer_name(const testing::TestParamInfo<std::size_t>& info) {
    std::string name = writer_table()[info.param].name;
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Writers, PowerCut, testing::Range(std::size_t{0}, writer_table().size()), writer_name);

}  // namespace
