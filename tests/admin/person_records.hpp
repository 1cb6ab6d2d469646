// What the tests of backup, restore and diff share: records of a person
// built with the support's record builder, a field replaced byte for byte,
// and the tool run in a directory other than the test's own.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "admin_tool.hpp"
#include "register_image.hpp"

// A record holding an ID, a name, an age and a crime, the rest empty.
inline std::string person(const std::string& id, const std::string& name, const std::string& age = "",
                          const std::string& crime = "") {
    return register_image::stored_record({id, name, age, "", "", "", "", "", crime});
}

// The image with its field `field` holding exactly `bytes`, zeros after
// them (none when they fill it).
inline std::string with(const std::string& image, std::string_view field, std::string_view bytes) {
    using namespace register_image;
    return bytes_of(with_field(record_of(image), field, bytes));
}

inline int lines_in(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// The tool run in `dir`.
inline script_result admin_in(const std::string& dir, std::vector<std::string> args) {
    return run_script(dir, "", admin_command(std::move(args)));
}
