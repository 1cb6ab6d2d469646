// prisoner-record-admin: checks, searches, backs up, restores, compares,
// exports and imports a register; all but restore and import also while a
// session is working in it.
//
//   prisoner-record-admin [-C DIR] COMMAND [OPTIONS] [ARGUMENTS]
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "command.hpp"

namespace {

// Every command of the tool, in the order the help lists them.
constexpr const admin_command* commands[] = {&check_command,  &find_command,    &backup_command,
                                             &restore_command, &diff_command,   &export_command,
                                             &import_command};

struct tool_options {
    std::string directory;
};

// A usage error: the parser's message and where to read more, one line.
int usage_error(const CLI::App& app, const CLI::ParseError& error, const CLI::App* command) {
    std::string help = std::string(admin_tool_name) + " ";
    if (command != nullptr) help += command->get_name() + " ";
    help += "--help";
    std::string what = error.what();
    if (command == nullptr && !app.remaining().empty()) {
        what = "unknown command '" + app.remaining().front() + "'";
    }
    while (!what.empty() && (what.back() == '\n' || what.back() == '.')) what.pop_back();
    std::fprintf(stderr, "%s: %s; see '%s'.\n", admin_tool_name, what.c_str(), help.c_str());
    return exit_usage;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Checks, searches, backs up, restores, compares, exports and imports the prisoner "
                 "register in a directory; all but restore and import also while a session is "
                 "working in it.",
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
    for (const auto& [sub, command] : chosen) {
        if (sub->parsed()) return command->run();
    }
    return exit_usage;
}
