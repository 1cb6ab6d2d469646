// find's scan on its own: a match is found wherever it lies against the
// scanned blocks, in a block's last lane, across two blocks, and in the
// rest after the last whole block that is looked at byte by byte.
#include "find_scan.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// `records` records with every field full of 'a', and in the last field of
// the last one "zQ" `at` bytes into the field.
std::vector<rcrd> register_with_match(std::size_t records, std::size_t at) {
    std::vector<rcrd> run(records);
    for (rcrd& r : run) {
        auto* bytes = reinterpret_cast<char*>(&r);
        for (const stored_field& f : record_fields) {
            std::memset(bytes + f.offset, 'a', f.width - 1);
            bytes[f.offset + f.width - 1] = '\0';
        }
    }
    std::memcpy(run.back().pri_emergence + at, "zQ", 2);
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
            }
        }
    }
}

}  // namespace

