/*
 * Declares options that several commands share and checks their values. Each add function binds
 * options by reference to the caller's settings, so those must stay alive until the parser has run
 * and filled them. Checks of a single value, such as a count's range, go to the parser as
 * validators. What depends on two options together is left to check_as_of, which can run only
 * after parsing because it asks the parser which options were given.
 */
#include "options.hpp"

#include <CLI/CLI.hpp>
#include <cctype>
#include <string>
#include <string_view>

#include "sites/postgresql_client.hpp"
#include "time/instants.hpp"

void add_as_of_options(CLI::App& command, as_of_settings& settings) {
    command.add_option("--as-of", settings.time,
                       "The register as it stood at TIME, rebuilt from its history (ISO 8601: "
                       "2026-12-21, 2026-12-21T14:30, 2026-12-21T14:30:05Z, ...; local time without a zone)")
        ->option_text("TIME");
    command.add_option("--history", settings.history, "With --as-of: the history to read (default history.db)")
        ->option_text("FILE");
}

// The parser's counts tell an option given with an empty text from one left out: --as-of "" counts
// once though given() is false. --history needs its count too, since its setting starts with a
// default and is not empty when the option is absent. The time read here only proves that the text
// can be read; it is not handed on.
std::optional<failure> check_as_of(const as_of_settings& settings, const CLI::App& command) {
    if (command.count("--history") > 0 && !settings.given()) return failure("--history is for --as-of only");
    if (command.count("--as-of") > 0 && !settings.given()) return failure("--as-of needs a TIME");
    if (!settings.given()) return std::nullopt;
    auto span = read_time(settings.time);
    if (!span) return span.why();
    return std::nullopt;
}

void add_date_order_option(CLI::App& command, std::string& order, std::string_view more) {
    command.add_option("--date-order", order,
                       "Read numeric dates such as 03/04/2025 day first (dmy) or month first (mdy)" + std::string(more))
        ->option_text("dmy|mdy")
        ->check(CLI::IsMember({"dmy", "mdy"}));
}

// An empty return accepts the text; anything else is the refusal. With `least` 1, "0" gives "takes
// a whole number from 1, not '0'", and "-1" fails at its first character.
CLI::Validator whole_number_from(std::uint64_t least) {
    return CLI::Validator(
        [least](std::string& text) -> std::string {
            constexpr std::uint64_t most = UINT32_MAX;
            std::uint64_t n = 0;
            bool whole = !text.empty();
            for (char c : text) {
                whole = whole && c >= '0' && c <= '9';
                // n stops growing once it is past `most`, so a long row of digits cannot overflow:
                // 99999999999 stops at 9999999999, which is already too large.
                if (whole && n <= most) n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (whole && n >= least && n <= most) return "";
            std::string range = "takes a whole number from " + std::to_string(least);
            if (whole && n > most) range += " to " + std::to_string(most);
            return range + ", not '" + text + "'";
        },
        "");
}

namespace {

// How a command words the options of a site's table.
struct destination_words {
    std::string_view after_to;  // after --to's help
    std::string_view site;      // --site's help
    std::string_view within;    // before the help of --table and --encoding
    bool required;              // --to and --site
};
// The rows stand in the order of destination_options_of, whose value is the index in
// add_destination_options; a new enumerator needs its row at the same place.
constexpr destination_words words_of[] = {
    // export
    {"",
     "For postgresql: the register is site NAME of a table many registers share, and only that site's rows are "
     "replaced",
     "", false},
    // sync
    {"", "The register's site: its rows of the table are this register's", "", true},
    // watch
    {": each step is applied there to the site's rows", "With --to: the register's site", "With --to: ", false},
};

// A help within a sentence that starts before it ("With --to: "), its
// first letter small.
std::string within(std::string_view lead, std::string_view help) {
    std::string text(help);
    if (lead.empty()) return text;
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return std::string(lead) + text;
}

}  // namespace

void add_destination_options(CLI::App& command, table_destination& to, destination_options_of use) {
    const destination_words& words = words_of[static_cast<int>(use)];
    CLI::Option* server = command.add_option("--to", to.conninfo, std::string(conninfo_help) + std::string(words.after_to))
                              ->option_text("CONNINFO");
    CLI::Option* site = command.add_option("--site", to.site, std::string(words.site))->option_text("NAME");
    // Only sync's row sets this; for export and watch the parser accepts a command line without
    // either option.
    if (words.required) {
        server->required();
        site->required();
    }
    command.add_option("--table", to.table,
                       within(words.within, "The table's name (default " + std::string(default_table_name) + ")"))
        ->option_text("NAME");
    command.add_option("--encoding", to.encoding, within(words.within, encoding_help))->option_text("ENC");
}
