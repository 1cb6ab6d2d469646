// The diff engine on its own: every difference it hands out, with its
// kind, ID, occurrence, record numbers and fields, against tables written
// by hand; both ways it matches records (by place along the registers'
// common start, through the index after it).
#include "compare/register_diff.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "person_records.hpp"

namespace {


struct seen {
    change_kind kind;
    std::string id;
    std::uint32_t occurrence;
    std::uint64_t old_record, new_record;
    std::string fields;  // the changed fields' offsets, comma-separated
    bool operator==(const seen&) const = default;
};

void PrintTo(const seen& s, std::ostream* os) {
    *os << static_cast<int>(s.kind) << " " << s.id << " #" << s.occurrence << " " << s.old_record << "->"
        << s.new_record << " [" << s.fields << "]";
}

class Engine : public testing::Test {
protected:
    std::vector<seen> differences(const std::string& old_bytes, const std::string& new_bytes,
                                  std::size_t stop_after = SIZE_MAX) {
        return differences(old_bytes, new_bytes, {}, 0, stop_after);
    }

    // Under `rules`, NEW's first `skipped` records left out of its part.
    std::vector<seen> differences(const std::string& old_bytes, const std::string& new_bytes, diff_rules rules,
                                  std::size_t skipped, std::size_t stop_after = SIZE_MAX) {
        write_file(dir.file("old"), old_bytes);
        write_file(dir.file("new"), new_bytes);
        unique_file old_file(open(dir.file("old").c_str(), O_RDONLY), "old");
        unique_file new_file(open(dir.file("new").c_str(), O_RDONLY), "new");
        register_diff diff({old_file, 0, static_cast<off_t>(old_bytes.size())},
                           {new_file, static_cast<off_t>(skipped * record_size), static_cast<off_t>(new_bytes.size())},
                           rules);
        std::vector<seen> found;
        auto failed = diff.run([&](const record_change& c) {
            std::string fields;
            for (std::size_t i = 0; i < c.fields.size(); ++i) {
                if (c.fields.test(i)) fields += (fields.empty() ? "" : ",") + std::to_string(record_fields[i].offset);
            }
            // Both images are there exactly when the record is.
            EXPECT_EQ(c.old_image != nullptr, c.old_record != 0);
            EXPECT_EQ(c.new_image != nullptr, c.new_record != 0);
            if (c.moved) fields += fields.empty() ? "moved" : ",moved";
            found.push_back({c.kind, std::string(c.id), c.occurrence, c.old_record, c.new_record, fields});
            return found.size() < stop_after;
        });
        EXPECT_FALSE(failed);
        return found;
    }
    scratch_dir dir;
};

constexpr auto added = change_kind::added;
constexpr auto removed = change_kind::removed;
constexpr auto changed = change_kind::changed;
constexpr auto moved = change_kind::moved;

TEST_F(Engine, MatchesTheKthRecordOfAnIdWithItsKthAfterTheCommonStart) {
    const std::string old_bytes = person("A1", "Ann", "30", "burglary") + person("B2", "Bob") +
                                  person("C3", "Cy") + person("D4", "Dee") + person("E5", "Eve") +
                                  person("ab", "lower") + person("E5", "Eve two") + "xyz";
    const std::string new_bytes = person("A1", "Ann", "31", "arson") + person("C3", "Cy") + person("E5", "Eve") +
                                  person("AB", "upper") + person("ab", "lower") + person("E5", "Eve 2") +
                                  person("G7", "Gil") + person("E5", "Eve 3");
    const std::vector<seen> expected = {
        {changed, "A1", 1, 1, 1, "40,136"}, {added, "AB", 1, 0, 4, ""},   {changed, "E5", 2, 7, 6, "10"},
        {added, "G7", 1, 0, 7, ""},         {added, "E5", 3, 0, 8, ""},   {removed, "B2", 1, 2, 0, ""},
        {removed, "D4", 1, 4, 0, ""},
    };
    EXPECT_EQ(differences(old_bytes, new_bytes), expected);
}

// IDs alike but for their ninth or tenth byte (a ten-byte ID fills its
// field, no NUL), in one order and then shuffled: every record finds its
// own through the index, and nothing changed.
TEST_F(Engine, IdsAlikeButForTheirLastBytesAreToldApartThroughTheIndex) {
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::vector<std::string> records;
    for (char c : letters) {
        records.push_back(person(std::string("PRISONER") + c, "Same name"));
        records.push_back(with(person("", "Same name"), "pri_id", std::string("PRISONERx") + c));
    }
    std::string old_bytes, new_bytes;
    for (const std::string& r : records) old_bytes += r;
    std::mt19937 random(62);
    std::shuffle(records.begin() + 1, records.end(), random);
    std::rotate(records.begin(), records.begin() + 1, records.end());  // no common start
    for (const std::string& r : records) new_bytes += r;
    ASSERT_NE(old_bytes, new_bytes);
    EXPECT_EQ(differences(old_bytes, new_bytes), std::vector<seen>{});
}

TEST_F(Engine, CountsOccurrencesAlongTheCommonStartAndAcrossItsEnd) {
    struct {
        const char* name;
        std::string old_bytes, new_bytes;
        std::vector<seen> expected;
    } cases[] = {
        {"alike all along",
         person("E5", "a") + person("X1", "x") + person("E5", "b") + person("E5", "c"),
         person("E5", "a") + person("X1", "x") + person("E5", "b") + person("E5", "C") + person("E5", "d"),
         {{changed, "E5", 3, 4, 4, "10"}, {added, "E5", 4, 0, 5, ""}}},
        {"an ID moved past the end of the common start",
         person("E5", "a") + person("E5", "b") + person("K1", "k"),
         person("E5", "a") + person("K1", "k") + person("E5", "b2"),
         {{changed, "E5", 2, 2, 3, "10"}}},
        {"removed after the common start",
         person("E5", "a") + person("E5", "b") + person("E5", "c"),
         person("E5", "a") + person("F1", "f"),
         {{added, "F1", 1, 0, 2, ""}, {removed, "E5", 2, 2, 0, ""}, {removed, "E5", 3, 3, 0, ""}}},
        {"only bytes after a NUL differ",
         with(person("A1", "Ann"), "pri_name", std::string("Ann\0x", 5)),
         with(person("A1", "Ann"), "pri_name", std::string("Ann\0y", 5)),
         {}},
        {"a field without its NUL is its whole width",
         with(person("A1", "Ann"), "pri_emergence", std::string(20, '9')),
         with(person("A1", "Ann"), "pri_emergence", std::string(19, '9')),
         {{changed, "A1", 1, 1, 1, "366"}}},
        {"empty registers", "", "", {}},
        {"all added", "", person("A1", "a") + person("A1", "b"), {{added, "A1", 1, 0, 1, ""}, {added, "A1", 2, 0, 2, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(differences(c.old_bytes, c.new_bytes), c.expected);
    }
}

// The history's rules: every byte counts, and so does every record's
// place; and a part of NEW compared, its record numbers from the part.
TEST_F(Engine, UnderTheHistorysRulesBytesAfterANulAndPlacesCount) {
    const std::string ann = person("A1", "Ann");
    const std::string ann_after_nul = with(ann, "pri_name", std::string("Ann\0x", 5));
    const diff_rules history_rules{true, true};
    struct {
        const char* name;
        std::string old_bytes, new_bytes;
        std::size_t skipped;
        std::vector<seen> expected;
    } cases[] = {
        {"bytes after a NUL, in the common start", ann + person("B2", "Bob"), ann_after_nul + person("B2", "Bob"), 0,
         {{changed, "A1", 1, 1, 1, ""}}},
        {"bytes after a NUL, after it", person("Z9", "z") + ann, ann_after_nul, 0,
         {{changed, "A1", 1, 2, 1, ""}, {removed, "Z9", 1, 1, 0, ""}}},
        {"a swap: the second moved", ann + person("B2", "Bob"), person("B2", "Bob") + ann, 0,
         {{moved, "A1", 1, 1, 2, "moved"}}},
        {"moved and changed", ann + person("B2", "Bob") + person("C3", "Cy"),
         person("B2", "Bob") + person("C3", "Cy") + person("A1", "Anne"), 0,
         {{changed, "A1", 1, 1, 3, "10,moved"}}},
        {"a deletion moves nothing", ann + person("B2", "Bob") + person("C3", "Cy"), ann + person("C3", "Cy"), 0,
         {{removed, "B2", 1, 2, 0, ""}}},
        {"a part of NEW: numbered from its start", person("B2", "Bob"),
         ann + person("B2", "Bobby") + person("C3", "Cy"), 1,
         {{changed, "B2", 1, 1, 1, "10"}, {added, "C3", 1, 0, 2, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(differences(c.old_bytes, c.new_bytes, history_rules, c.skipped), c.expected);
    }
    // Under diff's rules the same moves and bytes are no change.
    EXPECT_EQ(differences(ann + person("B2", "Bob"), person("B2", "Bob") + ann_after_nul), std::vector<seen>{});
}

// Registers large enough to be compared in parts side by side, where
// they hold the same IDs all along, and again where one ID differs near
// the end (walked in one thread then): the same differences either way,
// the occurrences of an ID stored in several parts counted across them.
TEST_F(Engine, RegistersComparedInPartsGiveWhatOneWalkGives) {
    constexpr std::size_t count = 150000;
    std::string old_bytes = register_image::records(static_cast<int>(count));
    const auto put = [](std::string& bytes, std::size_t number, const std::string& image) {
        bytes.replace((number - 1) * record_size, record_size, image);
    };
    for (std::size_t number : {6, 70001, 140001}) put(old_bytes, number, person("E5", "Eve"));
    std::string new_bytes = old_bytes;
    put(new_bytes, 70001, person("E5", "Eve two"));
    put(new_bytes, 100000, person("P99999", "Changed"));
    put(new_bytes, 140001, person("E5", "Eve three"));
    put(new_bytes, 3, with(old_bytes.substr(2 * record_size, record_size), "pri_name", std::string("Name 2\0x", 8)));
    const std::vector<seen> changes = {{changed, "E5", 2, 70001, 70001, "10"},
                                       {changed, "P99999", 1, 100000, 100000, "10"},
                                       {changed, "E5", 3, 140001, 140001, "10"}};
    EXPECT_EQ(differences(old_bytes, new_bytes), changes);
    std::vector<seen> by_history = changes;
    by_history.insert(by_history.begin(), {changed, "P2", 1, 3, 3, ""});
    EXPECT_EQ(differences(old_bytes, new_bytes, {true, true}, 0), by_history);
    EXPECT_EQ(differences(old_bytes, new_bytes, 2).size(), 2u);

    put(new_bytes, count, person("Z9", "Zed"));
    std::vector<seen> walked = changes;
    walked.push_back({added, "Z9", 1, 0, count, ""});
    walked.push_back({removed, "P149999", 1, count, 0, ""});
    EXPECT_EQ(differences(old_bytes, new_bytes), walked);
}

TEST_F(Engine, StopsWhenTheVisitorSaysSo) {
    const auto found = differences(person("A1", "a") + person("B1", "b"), person("A1", "x") + person("B1", "y"), 1);
    EXPECT_EQ(found.size(), 1u);
}

}  // namespace
