// The admin tool's commands. Each lives in a file of its own and is one
// entry of the table in main.cpp, which drives both the dispatch and the
// help text. The tool's name and its exit statuses are its messages'
// (messages.hpp).
#pragma once

#include <string_view>

#include "base/messages.hpp"

namespace CLI {
class App;
}  // namespace CLI

struct admin_command {
    std::string_view name;
    std::string_view summary;  // one line, for the program's help
    // Adds the command's options and arguments, bound to its own settings.
    void (*add_options)(CLI::App& command);
    // Runs the command in the register directory; returns the exit status.
    int (*run)();
};

extern const admin_command check_command;
extern const admin_command find_command;
extern const admin_command backup_command;
extern const admin_command export_command;
extern const admin_command import_command;
extern const admin_command restore_command;
extern const admin_command diff_command;
extern const admin_command report_command;
extern const admin_command sync_command;
extern const admin_command watch_command;
extern const admin_command log_command;
extern const admin_command history_command;

// The tool with its command line (main.cpp): the exit status.
int run_admin_tool(int argc, char** argv);
