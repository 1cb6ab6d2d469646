/*
 * Builds the SQL text naming the export's table and its columns: the record number, then the
 * fields in record_fields order, the same in both lists.
 */
#include "export_sql.hpp"

#include "record.hpp"

bool is_plain_identifier(std::string_view name) {
    if (name.empty() || name.size() > longest_table_name) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(name.front())) return false;
    for (char c : name) {
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

// Doubles no quote inside the name, so it must have passed is_plain_identifier; the quotes keep
// its case and admit reserved words such as order.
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
        // Appended straight after TEXT, so a collation given must bring its own leading space.
        if (f.name == "pri_id") columns.append(id_collation);
        columns.append(" NOT NULL");
    }
    return columns;
}
