// find's scan on its own: a match is found wherever it lies against the
// scanned blocks, in a block's last lane, across two blocks, and in the
// rest after the last whole block that is looked at byte by byte; and
// names in several scripts are found ignoring case and accents.
#include "search/find_scan.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// `records` records with every field full of 'a', and in the last field of
// the last one `match` `at` bytes into the field.
std::vector<rcrd> register_with_match(std::size_t records, std::size_t at, std::string_view match = "zQ") {
    std::vector<rcrd> run(records);
    for (rcrd& r : run) {
        auto* bytes = reinterpret_cast<char*>(&r);
        for (const stored_field& f : record_fields) {
            std::memset(bytes + f.offset, 'a', f.width - 1);
            bytes[f.offset + f.width - 1] = '\0';
        }
    }
    std::memcpy(run.back().pri_emergence + at, match.data(), match.size());
    return run;
}

std::vector<std::size_t> found_in(const std::vector<rcrd>& run, std::string_view text, block_width width,
                                  std::optional<std::size_t> field = std::nullopt) {
    std::vector<std::size_t> found;
    text_finder(text, field).search(run, [&](const rcrd& r) { found.push_back(&r - run.data()); }, width);
    return found;
}

TEST(FindScan, FindsAMatchAtEveryPlaceAgainstTheBlocks) {
    const std::size_t last_field_width = sizeof(rcrd::pri_emergence);
    for (block_width width : {block_width::widest, block_width::sse2, block_width::none}) {
        for (std::size_t records = 1; records <= 33; ++records) {
            for (std::size_t at = 0; at + 2 < last_field_width; ++at) {
                const auto run = register_with_match(records, at);
                const std::vector<std::size_t> last{records - 1};
                const std::string where = std::to_string(records) + " records, " + std::to_string(at) +
                                          " bytes in, width " + std::to_string(static_cast<int>(width));
                EXPECT_EQ(found_in(run, "Zq", width), last) << where;
                EXPECT_EQ(found_in(run, "q", width), last) << where;
                EXPECT_EQ(found_in(run, "zq", width, field_named("pri_emergence")), last) << where;
                EXPECT_TRUE(found_in(run, "zq", width, field_named("pri_name")).empty()) << where;
                if (at + 3 >= last_field_width) continue;
                // A field past ASCII, folded: "Ñq" is found as "nQ" and as "ñq".
                const auto folded = register_with_match(records, at, "\xc3\x91q");
                EXPECT_EQ(found_in(folded, "nQ", width), last) << where;
                EXPECT_EQ(found_in(folded, "\xc3\xb1q", width), last) << where;
                EXPECT_TRUE(found_in(folded, "nq", width, field_named("pri_name")).empty()) << where;
            }
        }
    }
}

// Names written out in their scripts, each stored in a record's name and
// looked for as a person might type it. A UTF-8 name folds by Unicode case
// folding with its accents stripped, and the letters with no accent to
// strip as a person types them (ø o, ł l, ð d, þ th, æ ae, œ oe); nothing
// else is transliterated (dotless ı is not i, Greek is not Latin). A name
// in an 8-bit encoding folds ASCII letters only.
TEST(FindScan, FindsNamesIgnoringCaseAndAccentsInEveryScript) {
    const struct {
        const char* stored;
        const char* typed;
        bool found;
    } cases[] = {
        // Latin
        {"Núñez", "nunez", true},
        {"Núñez", "NÚÑEZ", true},
        {"Núñez", "Núñez", true},
        {"Núñez", "nuñ", true},
        {"NUNEZ", "Núñez", true},
        {"Núñez", "nunes", false},
        {"François Lefèvre", "FRANCOIS LEFEVRE", true},
        {"Straße", "STRASSE", true},
        {"Straße", "strasse", true},
        {"STRASSE", "straße", true},
        {"Straße", "STRAẞE", true},
        {"Straße", "strase", false},
        {"José", "josé", true},  // e and a combining accent
        {"Ægir", "ægir", true},
        {"Ægir", "aegir", true},
        {"Ægir", "agir", false},
        {"Łukasz", "ŁUKASZ", true},
        {"Łukasz", "lukasz", true},
        {"Małgorzata", "malgorzata", true},
        {"Søren Kierkegaard", "soren", true},
        {"SØREN", "søren", true},
        {"Søren", "sren", false},
        {"Guðrún", "GUDRUN", true},
        {"Þóra", "thora", true},
        {"Þóra", "tora", false},
        {"Œuvre", "oeuvre", true},
        {"Cœur", "COEUR", true},
        {"Dvořák", "DVORAK", true},
        // Dotted and dotless i
        {"İstanbul", "istanbul", true},
        {"İstanbul", "ISTANBUL", true},
        {"Işık", "işık", true},
        {"Işık", "IŞIK", false},
        {"Işık", "isik", false},
        // Greek: final sigma, tonos and the breathings
        {"Οδυσσεύς", "ΟΔΥΣΣΕΥΣ", true},
        {"Οδυσσεύς", "οδυσσευς", true},
        {"ΟΔΥΣΣΕΥΣ", "Οδυσσεύς", true},
        {"Ἀθηνᾶ", "αθηνα", true},
        {"Ἀθηνᾶ", "athena", false},
        // Cyrillic
        {"Фёдор Ковалёв", "ФЕДОР КОВАЛЕВ", true},
        {"Фёдор", "фёдор", true},
        {"ФЁДОР", "федор", true},
        {"Фёдор", "fedor", false},
        // Armenian and CJK: case where there is one, the same text where not
        {"Արամ", "արամ", true},
        {"東京", "東京", true},
        {"東京", "京都", false},
        // Latin-1 bytes: not UTF-8, so ASCII letters only
        {"N\xfa\xf1" "ez", "n\xfa\xf1" "EZ", true},
        {"N\xfa\xf1" "ez", "nunez", false},
        {"N\xfa\xf1" "ez", "Núñez", false},
    };
    for (block_width width : {block_width::widest, block_width::sse2, block_width::none}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.stored) + " / " + c.typed + ", width " + std::to_string(static_cast<int>(width)));
            // Far enough into a run that the blocks reach it, and alone.
            std::vector<rcrd> run(3);
            for (rcrd& r : run) std::memset(&r, 0, sizeof r);
            std::strncpy(run[1].pri_name, c.stored, sizeof run[1].pri_name - 1);
            const std::vector<std::size_t> expected = c.found ? std::vector<std::size_t>{1} : std::vector<std::size_t>{};
            EXPECT_EQ(found_in(run, c.typed, width), expected);
            EXPECT_EQ(found_in(run, c.typed, width, field_named("pri_name")), expected);
            EXPECT_TRUE(found_in(run, c.typed, width, field_named("pri_crime")).empty());
        }
    }
}

// A whole field, folded alike.
TEST(FindScan, AWholeFieldMatchIsTheFieldsWholeFoldedText) {
    std::vector<rcrd> run(2);
    for (rcrd& r : run) std::memset(&r, 0, sizeof r);
    std::strcpy(run[0].pri_name, "Núñez");
    std::strcpy(run[1].pri_name, "Núñez Ruiz");
    auto whole = [&](std::string_view text) {
        std::vector<std::size_t> found;
        text_finder(text, std::nullopt, text_finder::match::whole_field).search(run, [&](const rcrd& r) {
            found.push_back(&r - run.data());
        });
        return found;
    };
    EXPECT_EQ(whole("NUNEZ"), std::vector<std::size_t>{0});
    EXPECT_EQ(whole("núñez ruiz"), std::vector<std::size_t>{1});
    EXPECT_TRUE(whole("nune").empty());
    EXPECT_TRUE(whole("ruiz").empty());
}

}  // namespace

