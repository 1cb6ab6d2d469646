// How counts and the summary group the texts they count: the way find
// compares texts (fold_text, find_scan.hpp), blanks around a text ignored,
// so that "male", "Male" and "male " are one group; or as stored
// (--as-stored), every spelling a group of its own. A blank field is
// counted under "(blank)" either way. An office's own codes ("M" for
// male) join a group through a map (--map FILE).
//
// Each group is labelled with its most frequent spelling (ties: the first
// in byte order), or with the map's name for it, and lists the other
// spellings it holds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"

// The label of the blank fields' group.
inline constexpr std::string_view blank_label = "(blank)";

// A spelling as stored and how many records hold it.
struct spelling_count {
    std::string text;
    std::uint64_t count;
};

// Texts that are to be counted with a group: "M" with "male". Read from a
// CSV file of two columns, the text and its group's name; a first row
// "text,group" is a header. A text is looked up as the grouping compares
// (folded, blanks around ignored; as stored with --as-stored).
class text_map {
public:
    // The map in the file; the failure names the file and the line.
    static result<text_map> read(const std::string& path);

    // The group's name for the text, or none when the map does not name it.
    const std::string* group_of(std::string_view text, bool as_stored) const;
    std::size_t size() const { return as_stored_.size(); }

private:
    std::unordered_map<std::string, std::string> folded_;     // the text's key -> the group's name
    std::unordered_map<std::string, std::string> as_stored_;  // the text as written -> the group's name
};

struct counted_group {
    std::string label;
    std::uint64_t count = 0;
    std::vector<std::string> also;  // the other spellings, most frequent first (ties in byte order)
};

// The spellings counted, in groups, most first (ties: by label in byte
// order). `map` may be null.
std::vector<counted_group> group_spellings(std::span<const spelling_count> spellings, bool as_stored,
                                           const text_map* map);

// Whether a text holds nothing but blanks (spaces and TABs), or nothing.
bool is_blank(std::string_view text);
