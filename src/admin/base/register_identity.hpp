// The register's identity: a name made once for a register directory and
// kept in it as a small file of its own, `identity` (register_files.hpp's
// identity_file_name; mode 0600, written durably). What the admin tool
// keeps of a register elsewhere records it (a site's row in the sites'
// table, the history), so that nothing of one register is taken for
// another's: a wrong -C directory, a mistyped --site or one --history for
// two registers is refused instead. A register directory copied whole (cp
// -a, also to another machine) keeps it, which is right: it is the same
// register.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/register_files.hpp"
#include "base/result.hpp"

// 32 hexadecimal digits of randomness: a name nobody has made before.
std::string random_name();

// Whether a text is such a name.
bool is_random_name(std::string_view text);

// The identity of the register directory (the working directory), when it
// has one. A file at the name that is no identity (not a regular file, or
// not what the tool writes) is refused and left as it is.
result<std::optional<std::string>> existing_identity();

// The same, made and written durably when there is none yet; two commands
// making it at once agree on one.
result<std::string> register_identity();

// "the register in DIR (identity ID)", for the sentences that name two
// registers.
std::string this_register(const std::string& identity);
