// Record images and registers built in the records file's own layout, for
// tests that plant a register and check it byte for byte afterwards; and a
// password hash that is quick to check.
//
// The images are built from the layout written out below in plain offsets
// and bytes, never through the program's field table or its ID matching,
// so that a fault in either shows against them.
#pragma once

#include <crypt.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "record.hpp"

namespace register_image {

inline constexpr std::size_t image_size = 386;
inline constexpr std::size_t id_field_width = 10;

// Offsets and widths of the seventeen shown fields in the stored record, in
// screen order: name, gender, age, weight, height, hair colour, eye colour,
// crime, place convicted, court, lawyer, conviction, start date, end date,
// emergency contact, relation, phone number.
inline constexpr std::array<std::pair<std::size_t, std::size_t>, 17> field_at = {{
    {10, 30}, {46, 10}, {40, 6},   {56, 20},  {76, 20},  {96, 20},  {116, 20}, {136, 40}, {176, 20},
    {196, 20}, {216, 20}, {236, 50}, {286, 20}, {306, 20}, {326, 20}, {346, 20}, {366, 20},
}};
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

inline void set_field(rcrd& r, std::size_t field, std::string_view text) {
    std::string image = bytes_of(r);
    set_text(image, field, text);
    r = record_of(image);
}

inline std::string record_image(std::string_view id, std::string_view name) {
    std::string image = blank_image(id);
    set_text(image, 0, name);
    return image;
}

inline rcrd make_record(const std::string& id, const std::string& name) {
    return record_of(record_image(id, name));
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

// A password hash of the lowest cost. The deletion gate hashes every case
// variant of its four keys; at the default cost that would take most of a
// test's time.
inline std::string quick_password_hash(const char* password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_data data{};
    if (!crypt_gensalt_rn("$y$", 1, nullptr, 0, setting, sizeof setting)) return "";
    const char* hash = crypt_rn(password, setting, &data, sizeof data);
    return hash ? hash : "";
}

}  // namespace register_image
