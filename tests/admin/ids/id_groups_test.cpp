// check's ID groups on their own: records whose IDs are equal ignoring case
// are grouped, and two different IDs whose hashes agree are told apart.
#include "ids/id_groups.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Two different IDs, equal in no case, whose folded forms share the 32
// hash bits a bucket's table compares: found among "c" and eight hex
// digits, as the birthday bound promises within a few hundred thousand.
std::pair<std::string, std::string> colliding_ids() {
    std::unordered_map<std::uint32_t, std::string> seen;
    for (std::uint32_t n = 0;; ++n) {
        char id[id_width];
        std::snprintf(id, sizeof id, "c%08x", n);
        const auto hash = static_cast<std::uint32_t>(hash_of(folded(key_of(std::string_view(id)))));
        auto [at, added] = seen.emplace(hash, id);
        if (!added) return {at->second, id};
    }
}

// The groups of records 1, 2, ... holding `ids`, as lists of record
// numbers.
std::vector<std::vector<std::uint64_t>> groups_of(const std::vector<std::string>& ids) {
    id_collector collector(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) collector.add(key_of(ids[i]), i + 1);
    auto id_of = [&](std::uint64_t record) { return key_of(ids[record - 1]); };
    std::vector<std::vector<std::uint64_t>> numbers;
    for (const auto& group : shared_groups(collector.alike_pairs(), id_of)) {
        numbers.emplace_back();
        for (const id_holder& h : group) numbers.back().push_back(h.record);
    }
    return numbers;
}

TEST(IdGroups, DifferentIdsOfOneHashAreToldApart) {
    const auto [a, b] = colliding_ids();
    ASSERT_NE(a, b);
    using groups = std::vector<std::vector<std::uint64_t>>;
    struct case_ {
        std::vector<std::string> ids;
        groups expected;
    };
    const std::vector<case_> cases = {
        {{a, b}, {}},
        {{a, b, a}, {{1, 3}}},
        {{b, a, a}, {{2, 3}}},
        {{a, b, "X1", b, "x1", a}, {{1, 6}, {2, 4}, {3, 5}}},
    };
    for (const case_& c : cases) {
        EXPECT_EQ(groups_of(c.ids), c.expected) << c.ids.size() << " IDs";
    }
}

}  // namespace
