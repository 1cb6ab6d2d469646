#include "field_input.hpp"

#include <algorithm>
#include <string_view>

#include "console.hpp"
#include "text.hpp"

namespace {

// Stores text into field, cleared first, cut at its width minus one; a cut
// inside a character of UTF-8 text moves back to that character's start.
void store(std::span<char> field, std::string_view text) {
    std::fill(field.begin(), field.end(), '\0');
    if (field.empty()) return;
    std::size_t n = cut_at_character(text, field.size() - 1);
    std::copy_n(text.data(), n, field.data());
}

}  // namespace

bool read_line(std::span<char> field) {
    std::string_view line = take_line();
    store(field, line);
    return line.size() < field.size();
}

bool read_word(std::span<char> field) {
    std::string_view word = take_word();
    store(field, word);
    if (!field.empty() && word.size() < field.size()) return true;
    drop_rest_of_line();
    return false;
}
