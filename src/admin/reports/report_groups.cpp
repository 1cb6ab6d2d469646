/*
 * Joins spellings of a text into counted groups, and reads the CSV map that gives texts a group by
 * name. key_of decides when two texts are the same, and both the map's lookup and the grouping go
 * through it, so they agree on what matches. group_spellings asks the map about each spelling that
 * is not blank, adds up the counts and returns the groups, highest count first.
 */
#include "reports/report_groups.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "exchange/csv.hpp"
#include "exchange/input_buffer.hpp"
#include "search/find_scan.hpp"
#include "storage.hpp"
#include "text.hpp"

namespace {

// What texts are grouped by: folded as find compares them, blanks around
// left out; or the text as stored.
std::string key_of(std::string_view text, bool as_stored) {
    // As stored, "x" and "x " are two keys; folded, they are one.
    if (as_stored) return std::string(text);
    std::string key;
    fold_text(without_blanks_around(text), key);
    return key;
}

}  // namespace

bool is_blank(std::string_view text) { return without_blanks_around(text).empty(); }

result<text_map> text_map::read(const std::string& path) {
    unique_file file(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
    if (!file) return failure(io_error{path, "open", errno});
    input_buffer input(file.fd(), path);
    csv_reader reader(input);
    reader.keep_at_most(3);
    text_map map;
    std::unordered_map<std::string, std::size_t> line_of;  // a text's key -> where it was mapped
    csv_row row;
    while (reader.next(row)) {
        if (row.blank) continue;
        const std::string at = path + ", line " + std::to_string(row.line);
        if (row.count != 2) {
            return failure(at + " has " + std::to_string(row.count) +
                           " values; a row of a map has two, a text and the name of its group");
        }
        const std::string_view text = row.values[0];
        const std::string_view group = without_blanks_around(row.values[1]);
        if (row.line == 1 && key_of(text, false) == "text" && key_of(group, false) == "group") continue;
        if (is_blank(text) || group.empty()) {
            return failure(at + ": a text and its group are never blank (blank fields are counted under " +
                           std::string(blank_label) + ")");
        }
        const std::string key = key_of(text, false);
        // Duplicates are judged by folded key, so spellings that fold alike are refused even when
        // they name the same group. The stored texts are then distinct too, and no emplace below
        // meets an existing key.
        if (auto earlier = line_of.find(key); earlier != line_of.end()) {
            return failure(at + ": " + quoted_safely(text) + " is mapped already, on line " +
                           std::to_string(earlier->second));
        }
        line_of.emplace(key, row.line);
        map.folded_.emplace(key, std::string(group));
        map.as_stored_.emplace(std::string(text), std::string(group));
    }
    // The loop ends on a failed read too, and a map cut short must not pass for a whole one.
    if (reader.error()) return failure(*reader.error());
    return map;
}

const std::string* text_map::group_of(std::string_view text, bool as_stored) const {
    const auto& groups = as_stored ? as_stored_ : folded_;
    const auto found = groups.find(key_of(text, as_stored));
    return found == groups.end() ? nullptr : &found->second;
}

namespace {

struct group_being_made {
    std::optional<std::string> name;  // the map's
    std::uint64_t count = 0;
    std::vector<spelling_count> spellings;
};

bool more_first(const spelling_count& a, const spelling_count& b) {
    return a.count != b.count ? a.count > b.count : a.text < b.text;
}

counted_group made(group_being_made& g, bool blank) {
    std::sort(g.spellings.begin(), g.spellings.end(), more_first);
    counted_group group;
    group.count = g.count;
    if (blank) {
        group.label = blank_label;
        return group;
    }
    // Without a name from the map, the most frequent spelling stands for the group. front() needs
    // at least one, and group_spellings adds one to each group it starts.
    group.label = g.name ? *g.name : g.spellings.front().text;
    for (const spelling_count& s : g.spellings) {
        if (s.text != group.label) group.also.push_back(s.text);
    }
    return group;
}

}  // namespace

std::vector<counted_group> group_spellings(std::span<const spelling_count> spellings, bool as_stored,
                                           const text_map* map) {
    std::unordered_map<std::string, std::size_t> index;
    std::vector<group_being_made> groups;
    std::optional<std::size_t> blank;
    for (const spelling_count& s : spellings) {
        std::size_t at = 0;
        // As stored, only the empty text is blank and " " is a text of its own. Blanks are set
        // apart before the map is asked.
        if (as_stored ? s.text.empty() : is_blank(s.text)) {
            if (!blank) {
                blank = groups.size();
                groups.emplace_back();
            }
            at = *blank;
        } else {
            const std::string* name = map ? map->group_of(s.text, as_stored) : nullptr;
            // Keyed by the group's name if the text is mapped, else by the text itself. If "steal"
            // is mapped to "theft", an unmapped "theft" has the same key and joins that group.
            const auto [found, made] = index.try_emplace(key_of(name ? *name : s.text, as_stored), groups.size());
            if (made) groups.emplace_back();
            at = found->second;
            // An unmapped spelling may have started the group, so the name is filled in when the
            // first mapped one arrives.
            if (name && !groups[at].name) groups[at].name = *name;
        }
        groups[at].count += s.count;
        groups[at].spellings.push_back(s);
    }
    std::vector<counted_group> counted;
    counted.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) counted.push_back(made(groups[i], blank && *blank == i));
    std::sort(counted.begin(), counted.end(), [](const counted_group& a, const counted_group& b) {
        return a.count != b.count ? a.count > b.count : a.label < b.label;
    });
    return counted;
}
