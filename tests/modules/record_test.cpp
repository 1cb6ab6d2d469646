// The record layout, the fields shown of it, and how a stored ID matches
// a typed one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "record.hpp"
#include "screens.hpp"
#include "register_image.hpp"

namespace {

using register_image::bytes_of;
using register_image::make_record;

TEST(Layout, ShownFieldsCoverEveryFieldButTheIdOnce) {
    std::vector<bool> covered(record_size, false);
    // The ID takes the first id_width bytes and is not among shown_fields, so it is marked by
    // hand.
    for (std::size_t i = 0; i < id_width; ++i) covered[i] = true;
    for (const field_info& f : shown_fields) {
        for (std::size_t i = f.offset; i < f.offset + f.width; ++i) {
            EXPECT_FALSE(covered[i]) << "byte " << i << " twice";
            covered[i] = true;
        }
    }
    // No byte is left over: the ID and the shown fields fill the record without gaps, so a new
    // field missing from shown_fields shows up here.
    EXPECT_EQ(std::count(covered.begin(), covered.end(), false), 0);
    // Screens show the gender before the age, which is stored first.
    EXPECT_EQ(shown_fields[1].offset, offsetof(rcrd, pri_gender));
    EXPECT_EQ(shown_fields[2].offset, offsetof(rcrd, pri_age));
}

TEST(Layout, FieldWithoutNulIsReadAsItsWidthOnly) {
    rcrd r;
    // No byte of the record is NUL, so reading a field up to a terminator would run on into the
    // next one.
    std::memset(&r, 'X', sizeof r);
    for (const field_info& f : shown_fields) EXPECT_EQ(field_text(r, f).size(), f.width);
    EXPECT_EQ(stored_id(r).size(), id_width);
}

TEST(Layout, FieldNamedFindsEveryFieldByItsNameOnly) {
    for (std::size_t i = 0; i < record_fields.size(); ++i) {
        EXPECT_EQ(field_named(record_fields[i].name), i) << record_fields[i].name;
    }
    // Near misses: the empty name, a name cut short, a blank or a letter too many, and upper case.
    for (std::string_view name : {"", "pri_i", "pri_id ", "PRI_ID", "pri_emergencez", "record"}) {
        EXPECT_FALSE(field_named(name)) << '"' << name << '"';
    }
}

TEST(Layout, StartRecordZeroesEverythingAfterTheId) {
    rcrd r;
    // The X bytes make anything start_record leaves untouched visible below.
    std::memset(&r, 'X', sizeof r);
    start_record(r, "TOOLONGID12345");
    // The ID is cut to its 9 bytes and fills them all, with no room for a NUL; the zeroes start at
    // byte 9.
    EXPECT_EQ(stored_id(r), "TOOLONGID");
    EXPECT_EQ(bytes_of(r).substr(9), std::string(record_size - 9, '\0'));
}

TEST(Layout, IdMatching) {
    // Only case may be ignored: a blank after the ID counts, and the beginning of an ID does not
    // match the whole.
    struct {
        const char* stored;
        const char* typed;
        bool exact;
        bool ignoring_case;
    } cases[] = {
        {"A7", "A7", true, true},   {"A7", "a7", false, true}, {"A7", "A7 ", false, false},
        {"A7", "A", false, false},  {"", "", true, true},      {"ab-9", "AB-9", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " / " + c.typed);
        rcrd r = make_record(c.stored, "x");
        EXPECT_EQ(id_equals(r, c.typed), c.exact);
        EXPECT_EQ(id_equals_ignoring_case(r, c.typed), c.ignoring_case);
    }
}

}  // namespace
