// What the options of several commands share: the check of a count's
// option, and the help of the options the PostgreSQL export, sync, watch
// and log take alike.
#pragma once

#include <cstdint>

namespace CLI {
class Validator;
}  // namespace CLI

// The check of a count's option (--keep N, --top N): a whole number from
// `least`, at most UINT32_MAX. Its refusal, as the parser words it, reads
// "--keep takes a whole number from 1, not 'abc'".
CLI::Validator whole_number_from(std::uint64_t least);

inline constexpr const char* encoding_help =
    "The register's 8-bit encoding (cp1252, latin1, cp437, ...): its text goes out as UTF-8";
inline constexpr const char* replace_site_help =
    "This register now is the site: write its rows also where another register wrote them, or where most "
    "of them would go";
