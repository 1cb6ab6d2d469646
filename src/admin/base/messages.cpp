/*
 * Words the tool's messages and counts, and flushes pending output before each message goes to
 * standard error, so that earlier output is not overtaken.
 */
#include "base/messages.hpp"

#include <cstdio>

#include "base/progress.hpp"
#include "console.hpp"
#include "text.hpp"

void report(std::string_view text) {
    progress_pause pause;  // a progress line makes way
    flush_output();
    // The precision bounds the text, because a string_view need not end in a null byte.
    std::fprintf(stderr, "%s: %.*s.\n", admin_tool_name, static_cast<int>(text.size()), text.data());
}

void report_safely(std::string_view text) { report(shown_safely(text)); }

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

int usage_failure(std::string_view command, std::string_view text) {
    flush_output();
    const std::string help = command.empty() ? "--help" : std::string(command) + " --help";
    std::fprintf(stderr, "%s: %.*s; see '%s %s'.\n", admin_tool_name, static_cast<int>(text.size()),
                 text.data(), admin_tool_name, help.c_str());
    return exit_usage;
}
