// The prisoner record and the records file.
//
// The register is one binary file, `filename`, in the working directory.
// It holds zero or more raw 386-byte images of `rcrd`, back to back:
// record n (counting from 0) occupies bytes 386*n to 386*n+385. There is
// no header, trailer, count, separator or checksum.
//
//   offset width field              offset width field
//        0    10 pri_id                196    20 place_court
//       10    30 pri_name              216    20 pri_lawyer
//       40     6 pri_age               236    50 pri_punishment
//       46    10 pri_gender            286    20 pri_punishments
//       56    20 pri_weight            306    20 pri_punishmented
//       76    20 pri_height            326    20 pri_emergencys
//       96    20 pri_haircolor         346    20 pri_emergencies
//      116    20 pri_eyecolor          366    20 pri_emergence
//      136    40 pri_crime
//      176    20 pri_convictedf
//
// Each field is 8-bit text ended by a NUL, so a field of width W holds at
// most W-1 characters. Bytes after the NUL carry no meaning; this program
// writes zeros there. A field with no NUL within its width (a damaged or
// hand-made file) is read as its full width and never beyond.
//
// A trailing piece shorter than 386 bytes is not a record: every scan ends
// at the last whole record, and an append cuts the piece away first so the
// file stays aligned.
//
// How the file is read and written is storage.hpp's part, and how the menu
// screens show a record is screens.hpp's.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

struct rcrd {
    char pri_id[10];
    char pri_name[30];
    char pri_age[6];
    char pri_gender[10];
    char pri_weight[20];
    char pri_height[20];
    char pri_haircolor[20];
    char pri_eyecolor[20];
    char pri_crime[40];
    char pri_convictedf[20];
    char place_court[20];
    char pri_lawyer[20];
    char pri_punishment[50];
    char pri_punishments[20];
    char pri_punishmented[20];
    char pri_emergencys[20];
    char pri_emergencies[20];
    char pri_emergence[20];
};

inline constexpr std::size_t record_size = 386;
static_assert(sizeof(rcrd) == record_size, "a record is 386 bytes on disk");
static_assert(alignof(rcrd) == 1, "records are read in place from any offset");
static_assert(offsetof(rcrd, pri_id) == 0);
static_assert(offsetof(rcrd, pri_name) == 10);
static_assert(offsetof(rcrd, pri_age) == 40);
static_assert(offsetof(rcrd, pri_gender) == 46);
static_assert(offsetof(rcrd, pri_weight) == 56);
static_assert(offsetof(rcrd, pri_height) == 76);
static_assert(offsetof(rcrd, pri_haircolor) == 96);
static_assert(offsetof(rcrd, pri_eyecolor) == 116);
static_assert(offsetof(rcrd, pri_crime) == 136);
static_assert(offsetof(rcrd, pri_convictedf) == 176);
static_assert(offsetof(rcrd, place_court) == 196);
static_assert(offsetof(rcrd, pri_lawyer) == 216);
static_assert(offsetof(rcrd, pri_punishment) == 236);
static_assert(offsetof(rcrd, pri_punishments) == 286);
static_assert(offsetof(rcrd, pri_punishmented) == 306);
static_assert(offsetof(rcrd, pri_emergencys) == 326);
static_assert(offsetof(rcrd, pri_emergencies) == 346);
static_assert(offsetof(rcrd, pri_emergence) == 366);

// The eighteen stored fields in record order, with the names the register's
// tools use for them (column names, `--field` choices).
struct stored_field {
    std::string_view name;
    std::size_t offset;
    std::size_t width;
};

inline constexpr std::size_t record_field_count = 18;

#define PRISONER_STORED_FIELD(member) \
    stored_field { #member, offsetof(rcrd, member), sizeof(rcrd::member) }
inline constexpr std::array<stored_field, record_field_count> record_fields = {{
    PRISONER_STORED_FIELD(pri_id),          PRISONER_STORED_FIELD(pri_name),
    PRISONER_STORED_FIELD(pri_age),         PRISONER_STORED_FIELD(pri_gender),
    PRISONER_STORED_FIELD(pri_weight),      PRISONER_STORED_FIELD(pri_height),
    PRISONER_STORED_FIELD(pri_haircolor),   PRISONER_STORED_FIELD(pri_eyecolor),
    PRISONER_STORED_FIELD(pri_crime),       PRISONER_STORED_FIELD(pri_convictedf),
    PRISONER_STORED_FIELD(place_court),     PRISONER_STORED_FIELD(pri_lawyer),
    PRISONER_STORED_FIELD(pri_punishment),  PRISONER_STORED_FIELD(pri_punishments),
    PRISONER_STORED_FIELD(pri_punishmented), PRISONER_STORED_FIELD(pri_emergencys),
    PRISONER_STORED_FIELD(pri_emergencies), PRISONER_STORED_FIELD(pri_emergence),
}};
#undef PRISONER_STORED_FIELD

// The fields tile the record: each starts where the one before it ends.
constexpr bool fields_tile_the_record() {
    std::size_t end = 0;
    for (const stored_field& f : record_fields) {
        if (f.offset != end) return false;
        end += f.width;
    }
    return end == record_size;
}
static_assert(fields_tile_the_record());

// The field of that name, as its index in record_fields; nothing for a
// name no field has.
constexpr std::optional<std::size_t> field_named(std::string_view name) {
    for (std::size_t i = 0; i < record_fields.size(); ++i) {
        if (record_fields[i].name == name) return i;
    }
    return std::nullopt;
}

inline constexpr std::size_t id_width = sizeof(rcrd::pri_id);

// A field's text: up to its NUL, or its whole width when it has none.
std::string_view field_text(const rcrd& r, std::size_t offset, std::size_t width);
std::string_view field_text(const rcrd& r, const stored_field& f);
std::string_view stored_id(const rcrd& r);

namespace record_detail {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the stored ID, whose first `length` bytes equal a typed text, is
// exactly that long: no NUL among them and a NUL (or the width's end) next.
inline bool id_ends_at(const rcrd& r, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (r.pri_id[i] == '\0') return false;
    }
    return length == id_width || r.pri_id[length] == '\0';
}

}  // namespace record_detail

// Whether a stored ID equals a typed one, exactly or ignoring the case of
// ASCII letters. Both run once per record of every scan, so they are
// inline and compare the stored bytes in place, stopping at the first
// difference.
inline bool id_equals(const rcrd& r, std::string_view typed) {
    if (typed.size() > id_width) return false;
    for (std::size_t i = 0; i < typed.size(); ++i) {
        if (r.pri_id[i] != typed[i]) return false;
    }
    return record_detail::id_ends_at(r, typed.size());
}

inline bool id_equals_ignoring_case(const rcrd& r, std::string_view typed) {
    using record_detail::ascii_lower;
    if (typed.size() > id_width) return false;
    for (std::size_t i = 0; i < typed.size(); ++i) {
        if (ascii_lower(r.pri_id[i]) != ascii_lower(typed[i])) return false;
    }
    return record_detail::id_ends_at(r, typed.size());
}

// Clears every byte of r, then stores id (cut to fit) as its ID.
void start_record(rcrd& r, std::string_view id);
