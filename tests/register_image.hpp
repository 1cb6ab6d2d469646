// Record images and registers built in the records file's own layout, for
// tests that plant a register and check it byte for byte afterwards; and a
// password hash that is quick to check.
#pragma once

#include <crypt.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "record.hpp"

namespace register_image {

inline std::string bytes_of(const rcrd& r) {
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// Stores text into a field as the program does: cut to the width minus
// one, zeros after it.
inline void set_field(rcrd& r, const field_info& f, std::string_view text) {
    char* data = field_data(r, f);
    std::memset(data, 0, f.width);
    std::memcpy(data, text.data(), std::min(text.size(), f.width - 1));
}

inline rcrd make_record(const std::string& id, const std::string& name) {
    rcrd r;
    start_record(r, id);
    set_field(r, shown_fields[0], name);
    return r;
}

// Records prefix0, prefix1, ... named "Name 0", "Name 1", ...
inline std::string records(int count, const std::string& prefix = "P") {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(count) * record_size);
    for (int i = 0; i < count; ++i) {
        bytes += bytes_of(make_record(prefix + std::to_string(i), "Name " + std::to_string(i)));
    }
    return bytes;
}

// The register without the records whose ID is `id`.
inline std::string without(const std::string& bytes, std::string_view id) {
    std::string kept;
    for (std::size_t at = 0; at + record_size <= bytes.size(); at += record_size) {
        rcrd r;
        std::memcpy(&r, bytes.data() + at, record_size);
        if (!id_equals(r, id)) kept += bytes_of(r);
    }
    return kept;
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
