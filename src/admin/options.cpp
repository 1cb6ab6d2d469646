#include "options.hpp"

#include <CLI/CLI.hpp>
#include <string>

CLI::Validator whole_number_from(std::uint64_t least) {
    return CLI::Validator(
        [least](std::string& text) -> std::string {
            constexpr std::uint64_t most = UINT32_MAX;
            std::uint64_t n = 0;
            bool whole = !text.empty();
            for (char c : text) {
                whole = whole && c >= '0' && c <= '9';
                if (whole && n <= most) n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (whole && n >= least && n <= most) return "";
            std::string range = "takes a whole number from " + std::to_string(least);
            if (whole && n > most) range += " to " + std::to_string(most);
            return range + ", not '" + text + "'";
        },
        "");
}
