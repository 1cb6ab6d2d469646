// What the menu screens show of a record: the current record, the seventeen
// shown fields with their screen texts, and the standard listing.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "record.hpp"

// The current record, shared by add, search, edit and view.
extern rcrd v;

// ---------------------------------------------------------------------------
// The seventeen shown fields, in screen order (the ID is never shown or
// edited). Every screen that walks the fields walks this table.

struct field_info {
    std::size_t offset;
    std::size_t width;
    std::string_view add_prompt;        // add screen, "\tENTER ...: "
    std::string_view listing_label;     // standard listing, "\n...IS: "
    std::string_view old_label;         // edit screen's old record, "\n...: "
    std::string_view edit_menu_entry;   // edit choice menu, "\nN.XXX."
    std::string_view edit_prompt;       // edit one field, "\nXXX:"
    std::string_view whole_prompt;      // edit whole record, "\tXXX:"
};

inline constexpr std::size_t shown_field_count = 17;
extern const std::array<field_info, shown_field_count> shown_fields;

// A shown field's bytes inside a record.
char* field_data(rcrd& r, const field_info& f);
// A shown field's text: up to its NUL, or its whole width when it has none.
std::string_view field_text(const rcrd& r, const field_info& f);

// Prints stored text: in its safe form when standard output is a terminal,
// byte for byte as stored otherwise (a script or a file gets the record).
void print_field(std::string_view stored);

// The standard seventeen-line listing of `v`, each field as print_field
// shows it.
void print_record();
