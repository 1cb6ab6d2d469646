// The admin tool's commands. Each lives in a file of its own and is one
// entry of the table in main.cpp, which drives both the dispatch and the
// help text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage.hpp"

namespace CLI {
class App;
}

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

inline constexpr const char* admin_tool_name = "prisoner-record-admin";

// Exit statuses: success; problems found, nothing found, or a failure; a
// usage error.
inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

// One sentence on standard error, after the program's name: "NAME: TEXT."
void report(std::string_view text);
// A usage error found after parsing (options that do not fit together):
// the sentence and where to read more, as the parser's own errors are
// reported. Returns exit_usage.
int usage_failure(std::string_view command, std::string_view text);
// A failed file call as a sentence naming the file: "cannot read filename:
// Input/output error".
std::string failure_text(const io_error& error);

// A snapshot of the register for a reading command; when it cannot be
// taken, the failure is reported and there is none.
std::optional<register_snapshot> take_snapshot();

// Whether `path` names the register the snapshot holds (a file a backup or
// an export must never replace).
bool is_the_register(const std::string& path, const register_snapshot& snapshot);

// Data for standard output, gathered in large pieces and handed to the
// console layer in them.
class output_buffer {
public:
    output_buffer() { text_.reserve(capacity); }
    ~output_buffer() { flush(); }
    output_buffer(const output_buffer&) = delete;
    output_buffer& operator=(const output_buffer&) = delete;

    std::string& text() { return text_; }
    // Hands the text over once enough has gathered.
    void maybe_flush() {
        if (text_.size() >= capacity) flush();
    }
    void flush();

private:
    static constexpr std::size_t capacity = 256 * 1024;
    std::string text_;
};

// Whether everything printed reached standard output; reported when not.
bool output_succeeded();
