// prisoner-record-admin: checks, searches, backs up, restores, compares,
// exports and imports a register, and keeps and shows the history of its
// changes; all but restore and import also while a session is working in
// it.
//
//   prisoner-record-admin [-C DIR] COMMAND [OPTIONS] [ARGUMENTS]
//
// The table of commands and the parsing of the command line, run by the
// program's entry (program.cpp) and, in a process of their own, by tests
// that watch every file call a command makes.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/progress.hpp"
#include "base/register_files.hpp"
#include "command.hpp"
#include "register_directory.hpp"
#include "storage.hpp"
#include "text.hpp"

namespace {

// Every command of the tool, in the order the help lists them. A new
// command is its row here (and in register_writers below when it writes
// the register) and touches, besides:
//   - src/admin/NAME.cpp: its options, its run and its admin_command,
//     declared in command.hpp, and what only it needs; machinery another
//     command or a test could use goes to a module in the folder of its
//     concern below (docs/source-layout.md), which includes only the
//     folders under it and never a file of this one
//     (scripts/check-layers.sh);
//   - cmake/sources.cmake: the file among prisoner_admin_tool's sources (a
//     new module among prisoner_admin's, under its folder, and
//     fuzz/CMakeLists.txt's when a fuzz target reads it);
//   - man/prisoner-record-admin.1: its synopsis line and its section, with
//     an example when it can run in the register directory (install_test
//     runs the examples);
//   - README.md: its row in the admin tool's table (and docs/ what there
//     is to say beyond its manual page section, in the file of its topic);
//   - its test file in tests/admin/, registered in tests/admin/CMakeLists.txt
//     (a new module's test in the module's folder there);
//   - bench/admin.sh and bench/README.md, when it reads the whole register.
// There is no shell completion to update.
constexpr const admin_command* commands[] = {
    &check_command,  &find_command,   &backup_command, &restore_command, &diff_command,
    &export_command, &import_command, &report_command, &sync_command,    &watch_command,
    &log_command,    &history_command};

// The commands that write the register: refused in a register directory
// that other users could change (register_directory.hpp). A new command
// that writes the register is listed here too.
constexpr const admin_command* register_writers[] = {&import_command, &restore_command};

bool writes_register(const admin_command* command) {
    return std::find(std::begin(register_writers), std::end(register_writers), command) !=
           std::end(register_writers);
}

struct tool_options {
    std::string directory;
};

// "a, b or c".
std::string one_of(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    }
    return text;
}

std::vector<std::string> command_names() {
    std::vector<std::string> names;
    for (const admin_command* command : commands) names.emplace_back(command->name);
    return names;
}

// A word left over on the command line: an option no command has, an
// argument too many, or (before any command) a command that is none.
std::string leftover_sentence(const std::string& word, const CLI::App* command) {
    if (word.size() > 1 && word[0] == '-') return "unknown option '" + word + "'";
    return (command ? "unexpected argument '" : "unknown command '") + word + "'";
}

// "--format: xml not in {table,csv}" as "--format takes table or csv, not
// 'xml'"; none for another message.
std::optional<std::string> choice_sentence(const std::string& what) {
    const std::size_t colon = what.find(": ");
    const std::size_t list = what.find(" not in {");
    if (colon == std::string::npos || list == std::string::npos || list < colon || !what.ends_with("}")) {
        return std::nullopt;
    }
    std::vector<std::string> choices;
    std::stringstream listed(what.substr(list + 9, what.size() - list - 10));
    for (std::string choice; std::getline(listed, choice, ',');) choices.push_back(choice);
    return what.substr(0, colon) + " takes " + one_of(choices) + ", not '" + what.substr(colon + 2, list - colon - 2) +
           "'";
}

// The parser's message in the tool's own style: lower case, one line, the
// thing named as the operator typed it. CLI11 words its errors as
// capitalised sentences ("The following argument was not expected: -x"),
// which are restyled here by their kind, told by the exit code (CLI11 sets
// some errors' names to the command's).
std::string parser_sentence(const CLI::App& app, const CLI::ParseError& error, const CLI::App* command) {
    const auto kind = static_cast<CLI::ExitCodes>(error.get_exit_code());
    std::string what = error.what();
    while (!what.empty() && (what.back() == '\n' || what.back() == '.')) what.pop_back();
    const std::size_t colon = what.find(": ");
    if (kind == CLI::ExitCodes::ExtrasError && colon != std::string::npos) {
        // "The following arguments were not expected: A B": the first.
        const std::string words = what.substr(colon + 2);
        return leftover_sentence(words.substr(0, words.find(' ')), command);
    }
    if (command == nullptr && !app.remaining().empty()) return leftover_sentence(app.remaining().front(), command);
    if (kind == CLI::ExitCodes::RequiredError && what.starts_with("A subcommand")) {
        return "a command is needed (" + one_of(command_names()) + ")";
    }
    // "-C: 1 required TEXT missing": the option's value is missing.
    if (kind == CLI::ExitCodes::ArgumentMismatch && colon != std::string::npos && what.ends_with(" missing")) {
        return what.substr(0, colon) + " needs a value";
    }
    if (kind == CLI::ExitCodes::ValidationError) {
        if (auto sentence = choice_sentence(what)) return *sentence;
        // "--keep: takes a whole number ..." (whole_number_from's) as one
        // sentence.
        if (colon != std::string::npos && what.compare(colon, 8, ": takes ") == 0) return what.erase(colon, 1);
    }
    // Any other: its first word in lower case, unless it is a name (TEXT,
    // --format).
    if (what.size() > 1 && std::isupper(static_cast<unsigned char>(what[0])) &&
        std::islower(static_cast<unsigned char>(what[1]))) {
        what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
    }
    return what;
}

// The parser's message with each word longer than an echo may be (a
// value as it was typed, which the parser repeats) cut as echoed() cuts
// it, quotes around it kept.
std::string with_long_words_cut(const std::string& sentence) {
    constexpr std::size_t longest = 60;
    std::string out;
    std::size_t at = 0;
    while (at <= sentence.size()) {
        const std::size_t end = std::min(sentence.find(' ', at), sentence.size());
        std::string_view word(sentence.data() + at, end - at);
        if (word.size() > longest) {
            const std::size_t lead = word.find_first_not_of("'\"{");
            const std::size_t tail = word.size() - 1 - std::min(word.find_last_not_of("'\"}"), word.size() - 1);
            out.append(word.substr(0, lead));
            out += echoed(word.substr(lead, word.size() - lead - tail));
            out.append(word.substr(word.size() - tail));
        } else {
            out.append(word);
        }
        if (end < sentence.size()) out += ' ';
        at = end + 1;
    }
    return out;
}

// A usage error: the parser's message and where to read more, one line.
int usage_error(const CLI::App& app, const CLI::ParseError& error, const CLI::App* command) {
    // The deepest command reached (a report's kind is one of report's own).
    std::string reached;
    for (const CLI::App* at = command; at != nullptr;) {
        reached += (reached.empty() ? "" : " ") + at->get_name();
        const auto parsed = at->get_subcommands([](const CLI::App* sub) { return sub->parsed(); });
        at = parsed.empty() ? nullptr : parsed.front();
    }
    return usage_failure(reached, shown_safely(with_long_words_cut(parser_sentence(app, error, command))));
}

extern "C" void remove_unfinished_and_stop(int sig) {
    erase_progress_line_at_signal();
    remove_unfinished_files();
    signal(sig, SIG_DFL);
    raise(sig);
}

// A signal that stops the tool first removes the temporary file being
// written (storage.hpp), then stops it as the signal would. A signal the
// tool was started with ignored stays ignored.
void remove_unfinished_files_on_signals() {
    struct sigaction stop {};
    stop.sa_handler = remove_unfinished_and_stop;
    sigemptyset(&stop.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction inherited {};
        if (sigaction(sig, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        sigaction(sig, &stop, nullptr);
    }
}

}  // namespace

int run_admin_tool(int argc, char** argv) {
    remove_unfinished_files_on_signals();
    CLI::App app("Checks, searches, backs up, restores, compares, exports and imports the prisoner "
                 "register in a directory, and keeps and shows the history of its changes; all but "
                 "restore and import also while a session is working in it.",
                 admin_tool_name);
    app.set_version_flag("--version", std::string(admin_tool_name) + " " PRISONER_VERSION);
    tool_options options;
    app.add_option("-C", options.directory,
                   "Work in DIR, the register directory holding `filename`, as if "
                   "started there")
        ->option_text("DIR");
    app.require_subcommand(1);
    app.footer("Run '" + std::string(admin_tool_name) +
               " COMMAND --help' for a command's options.\n");

    std::vector<std::pair<CLI::App*, const admin_command*>> chosen;
    for (const admin_command* command : commands) {
        CLI::App* sub = app.add_subcommand(std::string(command->name), std::string(command->summary));
        command->add_options(*sub);
        chosen.emplace_back(sub, command);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& done) {
        return app.exit(done);  // --help or --version, on standard output
    } catch (const CLI::ParseError& error) {
        const CLI::App* reached = nullptr;
        for (const auto& [sub, command] : chosen) {
            if (sub->parsed()) reached = sub;
        }
        return usage_error(app, error, reached);
    }

    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) {
        report("cannot work in " + options.directory + ": " + std::strerror(errno));
        return exit_failure;
    }
    if (!options.directory.empty()) name_register_directory(options.directory);
    for (const auto& [sub, command] : chosen) {
        if (!sub->parsed()) continue;
        if (writes_register(command)) {
            if (auto problem = register_directory_problem()) {
                report(*problem);
                return exit_failure;
            }
        }
        return command->run();
    }
    return exit_usage;
}
