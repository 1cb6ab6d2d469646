// The history's watcher on its own, step by step without inotify: after
// each change of the register (adds, edits, deletions, bytes after a NUL,
// records stored twice, records moved and put back in the middle, trailing
// pieces, several changes at once) the history rebuilds the register byte
// for byte at every step recorded so far, and each step's changes are what
// the diff engine finds between the two registers.
#include "base/output.hpp"
#include "history/history_watcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "compare/register_diff.hpp"
#include "person_records.hpp"

namespace {

using register_image::image_size;

struct seen {
    change_kind kind;
    std::string id;
    std::uint32_t occurrence;
    std::uint64_t old_record, new_record;
    std::string fields;
    bool operator==(const seen&) const = default;
};

void PrintTo(const seen& s, std::ostream* os) {
    *os << static_cast<int>(s.kind) << " " << s.id << " #" << s.occurrence << " " << s.old_record << "->"
        << s.new_record << " [" << s.fields << "]";
}

seen seen_of(const record_change& c) {
    return {c.kind, std::string(c.id), c.occurrence, c.old_record, c.new_record, c.fields.to_string()};
}


class Watcher : public testing::Test {
protected:
    // The register's identity the history names.
    static constexpr const char* identity = "0123456789abcdef0123456789abcdef";

    void SetUp() override {
        dir.enter();
        auto opened = history::open_for_recording(history_file_name, identity, [](std::string_view) {});
        ASSERT_TRUE(opened) << opened.why().sentence;
        recording.emplace(std::move(*opened));
        watcher.emplace(*recording);
        ASSERT_FALSE(watcher->load());
    }

    // The register made `bytes`, and the step the watcher records for it.
    std::optional<history_step> step_to(const std::string& bytes) {
        write_file(dir.file("filename"), bytes);
        auto step = watcher->record_step(step_kind::change);
        EXPECT_TRUE(step) << (step ? "" : step.why().sentence);
        return step ? *step : std::nullopt;
    }

    // What the diff engine finds between the two registers (diff's rules).
    std::vector<seen> engine_changes(const std::string& old_bytes, const std::string& new_bytes) {
        write_file(dir.file("old"), old_bytes);
        write_file(dir.file("new"), new_bytes);
        unique_file old_file(open(dir.file("old").c_str(), O_RDONLY), "old");
        unique_file new_file(open(dir.file("new").c_str(), O_RDONLY), "new");
        register_diff diff(old_file, static_cast<off_t>(old_bytes.size()), new_file,
                           static_cast<off_t>(new_bytes.size()));
        std::vector<seen> found;
        EXPECT_FALSE(diff.run([&](const record_change& c) {
            found.push_back(seen_of(c));
            return true;
        }));
        return found;
    }

    // The step's changes as the log shows them: moves and changes of bytes
    // after a NUL left out, which diff's rules do not count.
    std::vector<seen> recorded_changes(const history_step& step) {
        std::vector<seen> found;
        EXPECT_FALSE(recording->each_change(step, std::nullopt, [&](const record_change& c) {
            if (c.kind == change_kind::moved || (c.kind == change_kind::changed && c.fields.none())) return true;
            found.push_back(seen_of(c));
            return true;
        }));
        return found;
    }

    std::string rebuilt(const history_step& step) {
        auto file = scratch_file_beside(history_file_name);
        EXPECT_TRUE(file);
        if (auto failed = recording->rebuild(step, *file)) ADD_FAILURE() << failed->sentence;
        return read_file("/proc/self/fd/" + std::to_string(file->fd()));
    }

    void walk_at_random(std::vector<std::string> records, int next_id, int rounds);

    scratch_dir dir;
    std::optional<history> recording;
    std::optional<history_watcher> watcher;
};

// Changes at random, each recorded as a step, from a first state of
// `records` (its new IDs numbered from `next_id`): every step recorded as
// the engine finds it, and every step rebuilt at the end.
void Watcher::walk_at_random(std::vector<std::string> records, int next_id, int rounds) {
    std::mt19937 random(20261221);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    std::string initial;
    for (const std::string& r : records) initial += r;
    std::vector<std::string> states = {initial};
    std::vector<history_step> steps;

    auto first = step_to(initial);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, step_kind::first);
    EXPECT_EQ(recorded_changes(*first), engine_changes("", initial));
    steps.push_back(*first);

    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::size_t changes = pick(4) == 0 ? 1 + pick(4) : 1;  // now and then several at once
        for (std::size_t c = 0; c < changes; ++c) {
            const std::size_t what = records.empty() ? 0 : pick(8);
            if (what <= 1) {  // add: a new ID, or now and then one stored already
                const bool again = !records.empty() && pick(5) == 0;
                const std::string id = again ? std::string(stored_id(register_image::record_of(records[pick(records.size())])))
                                             : "P" + std::to_string(next_id++);
                records.push_back(person(id, "Name " + std::to_string(round), std::to_string(20 + pick(50))));
            } else if (what == 2) {  // edit a field
                std::string& r = records[pick(records.size())];
                r = with(r, "pri_age", std::to_string(pick(100)));
            } else if (what == 3) {  // only bytes after a NUL
                std::string& r = records[pick(records.size())];
                r = with(r, "pri_crime", std::string("x\0", 2) + std::to_string(pick(1000)));
            } else if (what == 4) {  // delete an ID: all its records
                const std::string id(stored_id(register_image::record_of(records[pick(records.size())])));
                std::erase_if(records, [&](const std::string& r) { return stored_id(register_image::record_of(r)) == id; });
            } else if (what == 5) {  // a record moved elsewhere
                const std::size_t from = pick(records.size());
                const std::string r = records[from];
                records.erase(records.begin() + static_cast<std::ptrdiff_t>(from));
                records.insert(records.begin() + static_cast<std::ptrdiff_t>(pick(records.size() + 1)), r);
            } else if (what == 6) {  // a record put back in the middle
                records.insert(records.begin() + static_cast<std::ptrdiff_t>(pick(records.size() + 1)),
                               person("M" + std::to_string(next_id++), "middle"));
            } else {  // an earlier state put back whole, as a restore does
                const std::string& earlier = states[pick(states.size())];
                records.clear();
                for (std::size_t at = 0; at + image_size <= earlier.size(); at += image_size) {
                    records.push_back(earlier.substr(at, image_size));
                }
            }
        }
        std::string bytes;
        for (const std::string& r : records) bytes += r;
        const std::string trailing = pick(10) == 0 ? std::string(pick(385) + 1, 't') : "";
        const std::string before = states.back();
        auto step = step_to(bytes + trailing);
        if (bytes == before) {
            EXPECT_FALSE(step) << "a step for no change";
            continue;
        }
        ASSERT_TRUE(step);
        EXPECT_EQ(step->number, steps.back().number + 1);
        EXPECT_EQ(step->records, records.size());
        EXPECT_EQ(recorded_changes(*step), engine_changes(before, bytes));
        steps.push_back(*step);
        states.push_back(bytes);
    }
    // Every step rebuilt, the early ones after all the rest.
    ASSERT_EQ(steps.size(), states.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(steps[i].number));
        EXPECT_EQ(register_image::register_difference(rebuilt(steps[i]), states[i]), "");
    }
}

TEST_F(Watcher, RebuildsEveryStepByteForByteAndRecordsWhatTheEngineFinds) { walk_at_random({}, 0, 300); }

// A first state of 5,000 records with an ID stored 2,000 times among
// them: its records edited, moved and deleted, each step recorded as the
// engine finds it and rebuilt, and the first step's own changes read back
// by ID.
TEST_F(Watcher, AFirstStepOfManyPiecesChangesAsAnyOther) {
    std::vector<std::string> records;
    for (int i = 0; i < 5000; ++i) {
        const std::string id = i % 5 < 2 ? "SAME" : "P" + std::to_string(i);
        records.push_back(person(id, "Name " + std::to_string(i), std::to_string(20 + i % 50)));
    }
    const auto joined = [&] {
        std::string bytes;
        for (const std::string& r : records) bytes += r;
        return bytes;
    };
    std::vector<std::string> states = {joined()};
    auto first = step_to(states.back());
    ASSERT_TRUE(first);
    std::vector<history_step> steps = {*first};
    std::vector<std::function<void()>> changes = {
        [&] { records[4996] = with(records[4996], "pri_age", "99"); },  // the ID's last record
        [&] { records[2501] = with(records[2501], "pri_age", "98"); },  // one in the middle
        [&] {  // one of its later records moved to the front
            const std::string moved = records[4001];
            records.erase(records.begin() + 4001);
            records.insert(records.begin(), moved);
        },
        [&] { records.erase(records.begin() + 3000); },              // one deleted
        [&] { records.push_back(person("SAME", "one more")); },       // one more added
        [&] { records.erase(records.begin() + 4500, records.end()); },  // the end cut away
    };
    for (std::size_t c = 0; c < changes.size(); ++c) {
        SCOPED_TRACE("change " + std::to_string(c));
        changes[c]();
        const std::string before = states.back();
        states.push_back(joined());
        auto step = step_to(states.back());
        ASSERT_TRUE(step);
        EXPECT_EQ(recorded_changes(*step), engine_changes(before, states.back()));
        steps.push_back(*step);
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(steps[i].number));
        EXPECT_EQ(register_image::register_difference(rebuilt(steps[i]), states[i]), "");
    }
    std::vector<std::uint64_t> numbers;
    std::uint32_t last_occurrence = 0;
    EXPECT_FALSE(recording->each_change(*first, std::string("SAME"), [&](const record_change& c) {
        EXPECT_EQ(c.occurrence, ++last_occurrence);
        numbers.push_back(c.new_record);
        return true;
    }));
    ASSERT_EQ(numbers.size(), 2000u);
    EXPECT_EQ(numbers.front(), 1u);
    EXPECT_EQ(numbers.back(), 4997u);
    std::vector<std::uint64_t> with_id;
    EXPECT_FALSE(recording->each_step({INT64_MIN, INT64_MAX, std::string("SAME"), std::nullopt}, [&](const history_step& s) {
        with_id.push_back(s.number);
        return true;
    }));
    EXPECT_EQ(with_id, (std::vector<std::uint64_t>{7, 6, 4, 3, 2, 1}));  // step 5 deleted a P
}

// Where the records alike at the end must not be matched by place: an ID
// whose count changes between them has records in that end too.
TEST_F(Watcher, MatchesAsTheEngineDoesWhereAnIdsCountChangesBeforeTheCommonEnd) {
    const std::string x1 = person("X", "one"), x2 = person("X", "two"), a = person("A", "a"), b = person("B", "b");
    struct {
        const char* name;
        std::string before, after;
    } cases[] = {
        {"the first of two removed", x1 + a + x2, a + x2},
        {"one put before both", a + x2 + b, x1 + a + x2 + b},
        {"an ID at both ends removed", x1 + a + b + x2, a + b},
        {"an edit between two of an ID", x1 + a + x2, x1 + person("A", "A") + x2},
        // Alike from the start and from the end, the one record must not
        // be taken for both.
        {"a record alike at both ends of the new register", x1, x1 + a + x1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = step_to(c.before);
        auto after = step_to(c.after);
        ASSERT_TRUE(before && after);
        EXPECT_EQ(recorded_changes(*after), engine_changes(c.before, c.after));
        EXPECT_EQ(rebuilt(*before), c.before);
        EXPECT_EQ(rebuilt(*after), c.after);
        step_to("");
    }
}

// A history an earlier watcher kept, without a digest beside each image:
// read as it is, and given the digests by the next watcher in one
// transaction, every step kept.
TEST_F(Watcher, AHistoryOfTheFormBeforeDigestsIsReadAndConvertedLosingNoStep) {
    const std::string a = person("A", "a"), b = person("B", "b");
    auto first = step_to(a);
    auto second = step_to(a + b + a);
    ASSERT_TRUE(first && second);
    watcher.reset();
    recording.reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(history_file_name, &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "ALTER TABLE images DROP COLUMN digest; PRAGMA user_version = 2", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    auto old_form = history::open_for_reading(history_file_name);
    ASSERT_TRUE(old_form) << old_form.why().sentence;
    recording.emplace(std::move(*old_form));
    EXPECT_EQ(rebuilt(*second), a + b + a);
    recording.reset();

    auto converted = history::open_for_recording(history_file_name, identity, [](std::string_view) {});
    ASSERT_TRUE(converted) << converted.why().sentence;
    recording.emplace(std::move(*converted));
    auto checked = recording->check_everything([](std::string_view line) { ADD_FAILURE() << line; });
    ASSERT_TRUE(checked) << checked.why().sentence;
    EXPECT_EQ(checked->steps, 2u);
    EXPECT_EQ(checked->images, 3u);
    EXPECT_EQ(rebuilt(*first), a);
    EXPECT_EQ(rebuilt(*second), a + b + a);
}

TEST_F(Watcher, RecordsPutInOnePlaceOverAndOverGetNewPlacesAndTheHistoryStaysWhole) {
    // Each new record goes right after the first: the room between the
    // first and the one after it halves each time, until every place is
    // renumbered.
    std::vector<std::string> records = {person("A", "first"), person("Z", "last")};
    std::vector<std::string> states;
    std::vector<history_step> steps;
    for (int i = 0; i < 40; ++i) {
        records.insert(records.begin() + 1, person("N" + std::to_string(i), "new"));
        std::string bytes;
        for (const std::string& r : records) bytes += r;
        auto step = step_to(bytes);
        ASSERT_TRUE(step);
        steps.push_back(*step);
        states.push_back(bytes);
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(steps[i].number));
        EXPECT_EQ(register_image::register_difference(rebuilt(steps[i]), states[i]), "");
    }
    // A watcher started afresh finds the state it recorded last.
    history_watcher again(*recording);
    ASSERT_FALSE(again.load());
    EXPECT_EQ(again.records(), records.size());
    auto nothing = again.record_step(step_kind::missed);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
}

}  // namespace
