// CSV as spreadsheets and databases read it: fields separated by commas,
// records ended by CR LF, a field quoted when it must be, with a quote
// inside written twice.
#pragma once

#include <span>
#include <string>
#include <string_view>

// Appends one field. It is quoted when it holds a comma, a quote, a CR or
// an LF, when it starts or ends with a blank (which some readers trim), and
// when it is empty (which some readers take for a missing value).
void append_csv_field(std::string& out, std::string_view value);

// Appends a whole record: its fields, commas between them, CR LF after.
void append_csv_record(std::string& out, std::span<const std::string_view> fields);
