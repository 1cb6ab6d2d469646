// Text as the register holds it: 8-bit bytes, most often UTF-8 but not
// always (a register written in an 8-bit encoding, a damaged field). One
// UTF-8 decoder serves everything here: a well-formed sequence has no
// overlong form, no surrogate and nothing above U+10FFFF, and every byte
// outside such a sequence counts as a character of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Whether text is well-formed UTF-8 as a whole, no sequence cut short.
bool is_valid_utf8(std::string_view text);
// Where the first byte that is no part of well-formed UTF-8 is; the text's
// size when there is none.
std::size_t first_break_in_utf8(std::string_view text);

// Stored text (a record's field) as it may be shown on a terminal: every
// control character made visible instead of obeyed. Bytes below 0x20 other
// than TAB, and DEL, in caret notation (ESC as ^[, DEL as ^?); the C1
// controls, as UTF-8 (0xC2 0x80 to 0xC2 0x9F) or as single bytes 0x80 to
// 0x9F outside any valid UTF-8 sequence, as \xHH for each byte; the
// bidirectional controls in UTF-8 (U+202A to U+202E, U+2066 to U+2069),
// which would show the text after them reversed, as <U+202E> and so on.
// Everything else (valid UTF-8, other bytes of 8-bit encodings) stays as
// it is.
std::string shown_safely(std::string_view stored);
// The same between double quotes, as a message quotes a stored value.
std::string quoted_safely(std::string_view stored);

// The text without the spaces and TABs at its start and its end.
std::string_view without_blanks_around(std::string_view text);

// Text a message echoes (an argument as it was given): shown safely, and
// cut after 60 characters with "..." when it is longer, so that a message
// stays one readable line whatever was typed.
std::string echoed(std::string_view given);

// The columns text takes on a terminal, counted as its characters: each
// UTF-8 sequence is one, and so is every other byte.
std::size_t text_columns(std::string_view text);
// How many bytes of text fit in `columns` columns, ending at a character.
std::size_t cut_to_columns(std::string_view text, std::size_t columns);

// How many bytes of text fit in at most `limit` bytes without splitting a
// character: when text is valid UTF-8, a cut inside a character moves back
// to its start; other text (8-bit encodings) is cut at `limit` exactly.
// An incomplete last character does not make text invalid (a typed line
// cut short at the line limit may end inside one); a cut inside it moves
// back too.
std::size_t cut_at_character(std::string_view text, std::size_t limit);
