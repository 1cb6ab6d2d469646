// prisoner-record-admin: checks, searches, backs up, restores, compares,
// exports and imports a register, and keeps and shows the history of its
// changes; all but restore and import also while a session is working in
// it.
//
//   prisoner-record-admin [-C DIR] COMMAND [OPTIONS] [ARGUMENTS]
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "command.hpp"
#include "storage.hpp"

namespace {

// Every command of the tool, in the order the help lists them. A new
// command is its row here and touches, besides:
//   - src/admin/NAME.cpp: its options, its run and its admin_command,
//     declared in command.hpp; machinery another command or a test could
//     use goes to a module of its own in prisoner_admin;
//   - CMakeLists.txt: the file among prisoner-record-admin's sources (a new
//     module among prisoner_admin's, and fuzz/CMakeLists.txt's when a fuzz
//     target reads it);
//   - man/prisoner-record-admin.1: its synopsis line and its section, with
//     an example when it can run in the register directory (install_test
//     runs the examples);
//   - README.md: its row in the admin tool's table;
//   - its test file in tests/, registered in tests/CMakeLists.txt;
//   - bench/admin.sh and bench/README.md, when it reads the whole register.
// There is no shell completion to update.
constexpr const admin_command* commands[] = {
    &check_command,  &find_command,   &backup_command, &restore_command, &diff_command,
    &export_command, &import_command, &report_command, &watch_command,   &log_command};

struct tool_options {
    std::string directory;
};

// A usage error: the parser's message and where to read more, one line.
int usage_error(const CLI::App& app, const CLI::ParseError& error, const CLI::App* command) {
    std::string help = std::string(admin_tool_name) + " ";
    // The deepest command reached (a report's kind is one of report's own).
    for (const CLI::App* at = command; at != nullptr;) {
        help += at->get_name() + " ";
        const auto parsed = at->get_subcommands([](const CLI::App* sub) { return sub->parsed(); });
        at = parsed.empty() ? nullptr : parsed.front();
    }
    help += "--help";
    std::string what = error.what();
    if (command == nullptr && !app.remaining().empty()) {
        what = "unknown command '" + app.remaining().front() + "'";
    }
    while (!what.empty() && (what.back() == '\n' || what.back() == '.')) what.pop_back();
    std::fprintf(stderr, "%s: %s; see '%s'.\n", admin_tool_name, what.c_str(), help.c_str());
    return exit_usage;
}

extern "C" void remove_unfinished_and_stop(int sig) {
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

int main(int argc, char** argv) {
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
    for (const auto& [sub, command] : chosen) {
        if (sub->parsed()) return command->run();
    }
    return exit_usage;
}
