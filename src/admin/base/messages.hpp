// How the admin tool speaks to the operator: its name, which heads every
// message, its exit statuses, and the one form of a message on standard
// error. Data goes to standard output; these go to standard error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr const char* admin_tool_name = "prisoner-record-admin";

// Exit statuses: success; problems found, nothing found, or a failure; a
// usage error. find answers as grep does: 0 found, 1 none, 2 trouble (no
// register, a read error).
inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_trouble = 2;

// One sentence on standard error, after the program's name: "NAME: TEXT."
void report(std::string_view text);
// The same for a sentence that may hold stored or typed text, made safe
// to show.
void report_safely(std::string_view text);
// A count and its noun: "1 record", "2 records".
std::string plural(std::uint64_t n, std::string_view one, std::string_view many);

// A usage error found after parsing (options that do not fit together):
// the sentence and where to read more, as the parser's own errors are
// reported; `command` is empty for an error before any command. Returns
// exit_usage.
int usage_failure(std::string_view command, std::string_view text);
