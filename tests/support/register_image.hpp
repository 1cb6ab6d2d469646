// Record images and registers built in the records file's own layout, for
// tests that plant a register and check it byte for byte afterwards (the
// one place the tests build records); how a register compares with the one
// expected; and a password hash that is quick to check.
//
// The images are built from the layout written out below in plain offsets
// and bytes, never through the program's field table or its ID matching,
// so that a fault in either shows against them.
#pragma once

#include <crypt.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record.hpp"

namespace register_image {

inline constexpr std::size_t image_size = 386;
inline constexpr std::size_t id_field_width = 10;

// The stored fields in the file's order: the names the admin tool uses,
// offsets and widths.
struct stored_place {
    std::string_view name;
    std::size_t offset, width;
};
inline constexpr std::array<stored_place, 18> stored_layout = {{
    {"pri_id", 0, 10},           {"pri_name", 10, 30},          {"pri_age", 40, 6},
    {"pri_gender", 46, 10},      {"pri_weight", 56, 20},        {"pri_height", 76, 20},
    {"pri_haircolor", 96, 20},   {"pri_eyecolor", 116, 20},     {"pri_crime", 136, 40},
    {"pri_convictedf", 176, 20}, {"place_court", 196, 20},      {"pri_lawyer", 216, 20},
    {"pri_punishment", 236, 50}, {"pri_punishments", 286, 20},  {"pri_punishmented", 306, 20},
    {"pri_emergencys", 326, 20}, {"pri_emergencies", 346, 20},  {"pri_emergence", 366, 20},
}};

// Offsets and widths of the seventeen shown fields in the stored record, in
// screen order: name, gender, age, weight, height, hair colour, eye colour,
// crime, place convicted, court, lawyer, conviction, start date, end date,
// emergency contact, relation, phone number. That is the stored order after
// the ID, but for the gender, which shows before the age.
inline constexpr auto field_at = [] {
    std::array<std::pair<std::size_t, std::size_t>, 17> at{};
    for (std::size_t i = 0; i < at.size(); ++i) {
        const stored_place& f = stored_layout[i == 1 ? 3 : i == 2 ? 2 : i + 1];
        at[i] = {f.offset, f.width};
    }
    return at;
}();
inline constexpr std::size_t phone_field = 16;

// The labels of the standard listing, in screen order.
inline constexpr std::array<std::string_view, 17> listing_labels = {
    "\nPRISONER'S NAME IS: ",
    "\nPRISONER'S GENDER IS: ",
    "\nPRISONER'S AGE IS: ",
    "\nPRISONER'S WEIGHT IS: ",
    "\nPRISONER'S HEIGHT IS: ",
    "\nPRISONER'S HAIRCOLOR IS: ",
    "\nPRISONER'S EYECOLOR IS: ",
    "\nPRISONER'S CRIME IS: ",
    "\nTHE PLACE WHERE THE PRISONER WAS CONVICTED IS: ",
    "\nCOURT IS: ",
    "\nPRISONER'S LAWYER IS: ",
    "\nPRISONER'S CONVICTION IS: ",
    "\nTHE DATE PUNISHMENT STARTED AT IS: ",
    "\nTHE DATE PUNISHMENT ENDS AT IS: ",
    "\nPRISONER'S EMERGENCY CONTACT IS: ",
    "\nRELATION OF EMERGENCY CONTACT WITH PRISONER IS: ",
    "\nEMERGENCY CONTACT'S PHONE NUMBER IS: ",
};

// Stores text into bytes [offset, offset + width) as the program does: cut
// to the width minus one, zeros after it.
inline void put_text(std::string& image, std::size_t offset, std::size_t width,
                     std::string_view text) {
    std::string stored(width, '\0');
    stored.replace(0, std::min(text.size(), width - 1), text.substr(0, width - 1));
    image.replace(offset, width, stored);
}

// A record image holding only its ID.
inline std::string blank_image(std::string_view id) {
    std::string image(image_size, '\0');
    put_text(image, 0, id_field_width, id);
    return image;
}

// Sets shown field `field` (screen order) of an image.
inline void set_text(std::string& image, std::size_t field, std::string_view text) {
    put_text(image, field_at[field].first, field_at[field].second, text);
}

inline std::string bytes_of(const rcrd& r) {
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

inline rcrd record_of(const std::string& image) {
    static_assert(sizeof(rcrd) == image_size);
    rcrd r;
    std::memcpy(&r, image.data(), image_size);
    return r;
}

inline std::string record_image(std::string_view id, std::string_view name) {
    std::string image = blank_image(id);
    set_text(image, 0, name);
    return image;
}

inline rcrd make_record(const std::string& id, const std::string& name) {
    return record_of(record_image(id, name));
}

// The seventeen shown fields of a record, in screen order (name, gender,
// age, ...), as typed.
using fields = std::array<std::string, 17>;

// The 386 bytes this program stores for a record: each text cut to its
// width minus one, zeros after it.
inline std::string record_bytes(std::string_view id, const fields& f) {
    std::string bytes = blank_image(id);
    for (std::size_t i = 0; i < f.size(); ++i) set_text(bytes, i, f[i]);
    return bytes;
}

// The answers a test types into the add screen for the new record `id`
// ("<id> field 1" and so on, each cut to its field when stored), and the
// record they make.
inline fields added_fields(const std::string& id) {
    fields f;
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = id + " field " + std::to_string(i + 1);
    return f;
}
inline std::string added_record(const std::string& id) { return record_bytes(id, added_fields(id)); }

// The stored field `name` (pri_id, pri_name, ... as the admin tool names
// them); throws for a name that is none.
inline const stored_place& place_of(std::string_view name) {
    for (const stored_place& f : stored_layout) {
        if (f.name == name) return f;
    }
    throw std::invalid_argument("no stored field " + std::string(name));
}

// The record with field `name` holding exactly `bytes`, zeros after them,
// cut at the field's width: a field can be planted without its NUL.
inline rcrd with_field(const rcrd& r, std::string_view name, std::string_view bytes) {
    const stored_place& f = place_of(name);
    std::string image = bytes_of(r);
    std::string filled(f.width, '\0');
    filled.replace(0, std::min(bytes.size(), f.width), bytes.substr(0, f.width));
    image.replace(f.offset, f.width, filled);
    return record_of(image);
}

// The record of the given values in stored order (pri_id first; the fields
// not given empty), each written out as stored: a value too long for its
// field (its width less the NUL) is a mistake in the test and throws, so
// that no expectation depends on how the tools cut text.
inline std::string stored_record(const std::vector<std::string>& values) {
    std::string image(image_size, '\0');
    for (std::size_t i = 0; i < values.size() && i < stored_layout.size(); ++i) {
        if (values[i].size() >= stored_layout[i].width) {
            throw std::invalid_argument(std::string(stored_layout[i].name) + " cannot hold \"" + values[i] + "\"");
        }
        image.replace(stored_layout[i].offset, values[i].size(), values[i]);
    }
    return image;
}

// Records prefix0, prefix1, ... named "Name 0", "Name 1", ...
inline std::string records(int count, const std::string& prefix = "P") {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(count) * image_size);
    for (int i = 0; i < count; ++i) {
        bytes += record_image(prefix + std::to_string(i), "Name " + std::to_string(i));
    }
    return bytes;
}

// The register without the records whose stored ID (the first ten bytes up
// to a NUL) is exactly `id`.
inline std::string without(const std::string& bytes, std::string_view id) {
    std::string kept;
    for (std::size_t at = 0; at + image_size <= bytes.size(); at += image_size) {
        const char* image = bytes.data() + at;
        if (std::string_view(image, strnlen(image, id_field_width)) != id) {
            kept.append(image, image_size);
        }
    }
    return kept;
}

// Where a register differs from the one expected, in a few words for a
// failure message (a register can be megabytes); "" when they are equal.
inline std::string register_difference(const std::string& now, const std::string& expected) {
    if (now == expected) return "";
    std::size_t at = 0;
    while (at < now.size() && at < expected.size() && now[at] == expected[at]) ++at;
    return "the register holds " + std::to_string(now.size()) + " bytes, " +
           std::to_string(expected.size()) + " expected; the first difference is in record " +
           std::to_string(at / image_size) + " (byte " + std::to_string(at) + ")";
}

// How many of the records of `before` that a change keeps (those `after`
// holds too) `now` has lost. Records are told apart by their bytes and
// count as often as they are stored; where they stand does not matter.
inline int records_lost(std::string_view before, std::string_view after, std::string_view now) {
    auto each_record = [](std::string_view bytes, auto&& take) {
        for (std::size_t at = 0; at + image_size <= bytes.size(); at += image_size) {
            take(bytes.substr(at, image_size));
        }
    };
    std::map<std::string_view, int> in_after, to_keep;
    each_record(after, [&](std::string_view r) { ++in_after[r]; });
    each_record(before, [&](std::string_view r) {
        if (in_after[r]-- > 0) ++to_keep[r];
    });
    each_record(now, [&](std::string_view r) {
        if (auto kept = to_keep.find(r); kept != to_keep.end() && kept->second > 0) --kept->second;
    });
    int lost = 0;
    for (const auto& [record, missing] : to_keep) lost += missing;
    return lost;
}

// A password hash of the lowest cost, for tests that log in or open the
// deletion gate many times: at the default cost the hashes would take most
// of a test's time.
inline std::string quick_password_hash(const char* password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_data data{};
    if (!crypt_gensalt_rn("$y$", 1, nullptr, 0, setting, sizeof setting)) return "";
    const char* hash = crypt_rn(password, setting, &data, sizeof data);
    return hash ? hash : "";
}

}  // namespace register_image
