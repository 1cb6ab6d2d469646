// Files that are no register but are easily taken for one: the text the
// tool exchanges (CSV, JSON Lines, text with a byte-order mark) and SQLite
// databases (a history, an export), told by their first bytes. restore and
// diff refuse them, naming what reads them, instead of reading their bytes
// as records.
//
// A register's first record begins with its ID, which ends in a NUL within
// its first ten bytes; no file whose first bytes hold one is taken for
// anything else, so a register is never refused here, whatever its IDs.
#pragma once

#include <optional>
#include <string>

#include "storage.hpp"

// What the file looks like and which command reads it, as the end of a
// sentence naming it ("looks like CSV (its first line names the fields),
// not a register; import reads it"); nothing when it may be a register.
std::optional<std::string> foreign_content(const unique_file& file);
