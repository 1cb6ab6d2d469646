// The admin tool run in a register directory of a test's own, and record
// images set field by field at the layout's offsets, written out here.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "pty_session.hpp"
#include "register_image.hpp"

#ifndef PRISONER_ADMIN_BIN
#define PRISONER_ADMIN_BIN "prisoner-record-admin"
#endif

namespace admin_run {

inline int exit_status(const script_result& r) { return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; }

inline int lines_in(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// Runs the admin tool with `args` in `dir`.
inline script_result admin_in(const std::string& dir, std::vector<std::string> args, std::string_view input = "") {
    args.insert(args.begin(), PRISONER_ADMIN_BIN);
    return run_script(dir, input, std::move(args));
}

class register_dir : public testing::Test {
protected:
    script_result admin(std::vector<std::string> args, std::string_view input = "") const {
        return admin_in(dir.path(), std::move(args), input);
    }
    void plant(const std::string& bytes, mode_t mode = 0600) const { write_file(dir.file("filename"), bytes, mode); }
    std::string stored() const { return read_file(dir.file("filename")); }

    scratch_dir dir;
};

// Offsets and widths of some fields, as the layout has them.
struct field_place {
    std::size_t offset, width;
};
inline constexpr field_place pri_id{0, 10}, pri_name{10, 30}, pri_age{40, 6}, pri_crime{136, 40},
    pri_emergence{366, 20};

// An image with `bytes` in a field: the bytes, zeros after them (none
// when they fill the field).
inline std::string with(std::string image, field_place f, std::string_view bytes) {
    std::string field(f.width, '\0');
    field.replace(0, std::min(bytes.size(), f.width), bytes.substr(0, f.width));
    return image.replace(f.offset, f.width, field);
}

inline std::string person(std::string_view id, std::string_view name, std::string_view age = "",
                          std::string_view crime = "") {
    return with(with(register_image::record_image(id, name), pri_age, age), pri_crime, crime);
}

}  // namespace admin_run
