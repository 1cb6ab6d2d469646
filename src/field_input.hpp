// Typed answers stored into fixed fields: a record's field, an ID, a user
// name. The console takes the line or word; the cut that makes it fit never
// splits a UTF-8 character (text.hpp).
#pragma once

#include <span>

// Reads one whole line into field, without its newline, NUL-terminated.
// The field is cleared first; a longer line is cut at field.size() - 1 (or
// up to three bytes before, as cut_at_character says) and the rest of it
// dropped. Returns false when the line was cut.
bool read_line(std::span<char> field);

// Skips blanks and newlines, then reads up to the next blank or newline,
// which stays pending. A longer word is cut as read_line cuts and the rest
// of its line dropped; returns false then.
bool read_word(std::span<char> field);
