/*
 * Vets the table name and builds the pieces of SQL that the database writers join into their
 * statements. Both column lists put `record` first and then walk record_fields in order, so names,
 * definitions and values bound by position line up. Quoting escapes nothing: it suits names that
 * have passed the check, which can hold no quote.
 */
#include "exchange/export_sql.hpp"

#include "record.hpp"
#include "text.hpp"

bool is_plain_identifier(std::string_view name) {
    // The index adds "_pri_id", 7 characters, to the name: 56 + 7 = 63, the longest identifier
    // PostgreSQL keeps whole by default.
    if (name.empty() || name.size() > longest_table_name) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(name.front())) return false;
    for (char c : name) {
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

std::optional<failure> table_name_problem(std::string_view name, bool given) {
    if (given && name.empty()) {
        return "--table needs a name; leave it out for the default table, " + std::string(default_table_name);
    }
    const std::string shown(name.empty() ? default_table_name : name);
    if (is_plain_identifier(shown)) return std::nullopt;
    return "the table name \"" + echoed(shown) + "\" is not a plain identifier (ASCII letters, digits and underscores, "
           "not starting with a digit, at most " + std::to_string(longest_table_name) + " characters)";
}

std::string quoted_identifier(std::string_view plain) { return "\"" + std::string(plain) + "\""; }

std::string column_names() {
    std::string names = "record";
    for (const stored_field& f : record_fields) names.append(", ").append(f.name);
    return names;
}

std::string column_definitions(std::string_view record_column, std::string_view id_collation) {
    std::string columns = "record " + std::string(record_column);
    for (const stored_field& f : record_fields) {
        columns.append(", ").append(f.name).append(" TEXT");
        // The collation goes in right after TEXT, so the caller's text must bring its own leading
        // space.
        if (f.name == "pri_id") columns.append(id_collation);
        columns.append(" NOT NULL");
    }
    return columns;
}
