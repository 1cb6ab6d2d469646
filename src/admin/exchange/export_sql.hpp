// The table both databases get (export_sqlite.cpp, export_postgresql.cpp):
// `record`, the record number from 1, then the eighteen fields as text
// columns named after them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

// The table's name when --table gives none.
inline constexpr std::string_view default_table_name = "prisoners";

// Where a database's rows go, as --to, --site, --table and --encoding name
// them (export, sync, watch --to; options.hpp declares them once): the
// PostgreSQL server, a site's rows of the table (none: the whole table),
// the table, and the register's 8-bit encoding its text is converted from
// (none: UTF-8 as stored). With `replace_site`, this register now is the
// site, whatever register wrote its rows.
struct table_destination {
    std::string conninfo;
    std::string site;
    std::string table;
    std::string encoding;
    bool replace_site = false;

    std::string table_name() const { return table.empty() ? std::string(default_table_name) : table; }
};

// A table name both databases take without quoting trouble: ASCII letters,
// digits and underscores, not starting with a digit, short enough for the
// index name built from it.
bool is_plain_identifier(std::string_view name);
inline constexpr std::size_t longest_table_name = 56;

// Why a --table value is refused (a usage error): given empty (most often a
// shell variable never set, which must not quietly mean the default table),
// or not a plain identifier. Nothing when the name will do.
std::optional<failure> table_name_problem(std::string_view name, bool given);

std::string quoted_identifier(std::string_view plain);
std::string column_names();  // record, pri_id, ..., pri_emergence
std::string column_definitions(std::string_view record_column, std::string_view id_collation = "");
