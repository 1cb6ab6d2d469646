// What the options of several commands share: --as-of and --history (the
// register as it stood at a time: export, find, diff, restore; as_of.hpp
// reads it), --date-order (check, report), the check of a count's option,
// the options that name where a
// database's rows go (--to, --site, --table and --encoding: export, sync,
// watch), and the help of --encoding where it converts the register's text
// to UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/register_files.hpp"
#include "base/result.hpp"
#include "exchange/export_sql.hpp"

namespace CLI {
class App;
class Validator;
}  // namespace CLI

struct as_of_settings {
    std::string time;  // empty: the register as it stands
    std::string history = history_file_name;
    bool given() const { return !time.empty(); }
};

// Adds --as-of and --history, bound to the settings.
void add_as_of_options(CLI::App& command, as_of_settings& settings);

// What is wrong with the settings as given (a usage error): a TIME that is
// not one, or --history without --as-of.
std::optional<failure> check_as_of(const as_of_settings& settings, const CLI::App& command);

// Adds --date-order (dmy or mdy), bound to `order`; `more` ends its help.
void add_date_order_option(CLI::App& command, std::string& order, std::string_view more);

// The check of a count's option (--keep N, --top N): a whole number from
// `least`, at most UINT32_MAX. Its refusal, as the parser words it, reads
// "--keep takes a whole number from 1, not 'abc'".
CLI::Validator whole_number_from(std::uint64_t least);

inline constexpr const char* encoding_help =
    "The register's 8-bit encoding (cp1252, latin1, cp437, ...): its text goes out as UTF-8";
inline constexpr const char* replace_site_help =
    "This register now is the site: write its rows also where another register wrote them, or where most "
    "of them would go";

// The commands that take --to, --site, --table and --encoding, each with
// its own words for them.
enum class destination_options_of { export_command, sync_command, watch_command };

// Adds --to, --site, --table and --encoding, bound to `to`, with their
// help as `command` words it (sync requires --to and --site; watch takes
// the others only with --to).
void add_destination_options(CLI::App& command, table_destination& to, destination_options_of use);
