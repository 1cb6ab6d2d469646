/*
 * Runs the admin tool for tests and builds the data they feed it. admin() puts the tool's path
 * before the arguments and hands them to run_script, which gives a result exit_status() can
 * decode; spawn() starts a program in the background instead, and its process ID goes to
 * wait_status(), which reaps it. awkward_register() and field_list() both follow stored_layout, so
 * records and header keep the same field order.
 */
#include "admin_tool.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "register_image.hpp"
#include "waiting.hpp"

std::vector<std::string> admin_command(std::vector<std::string> args) {
    args.insert(args.begin(), PRISONER_ADMIN_BIN);
    return args;
}

int exit_status(const script_result& r) { return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; }

pid_t spawn(const std::string& dir, std::vector<std::string> argv, const std::string& input,
            const std::string& errors) {
    pid_t pid = fork();
    // The parent leaves here, with -1 if fork failed; the child never returns from this function.
    if (pid != 0) return pid;
    // Opened before chdir, so relative input and error paths are resolved in the caller's
    // directory, not in `dir`.
    int in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
    int null = open("/dev/null", O_WRONLY);
    int err = errors.empty() ? null : open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || null < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(in, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    _exit(127);
}

int wait_status(pid_t pid) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so polling goes on until it
    // changes.
    if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) != 0; })) {
        kill(pid, SIGKILL);
        // Reaps the killed child, which would otherwise stay a zombie.
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string lock_held_by(pid_t pid, std::string_view program) {
    // Assumes the holder runs as the test's own user; without a passwd entry the text falls back
    // to the number, as in "user 1000".
    const struct passwd* entry = getpwuid(geteuid());
    const std::string user = entry ? entry->pw_name : "user " + std::to_string(geteuid());
    return "the lock on the register directory is held by process " + std::to_string(pid) + " (" +
           std::string(program) + "), run by " + user;
}

script_result admin_tool_test::admin(std::vector<std::string> args, std::string_view input) const {
    return run_script(dir.path(), input, admin_command(std::move(args)));
}

std::string awkward_register(int count) {
    // "x" and "é" stand for a field filled to its width less the NUL with
    // that character (whole characters only: one byte may stay free).
    const std::vector<std::string> awkward = {
        "Smith, John",  "say \"hi\"",     "  padded  ",  "a\tb",          "\tleading tab",
        "=1+2",         "+44 7000 0000",  "-5",          "@home",         "'quoted",
        "Jos\xc3\xa9 \xc3\x91\xc3\xba\xc3\xb1""ez", "back\\slash", "", "\xe2\x82\xac 5 and \xe2\x80\x94 dash",
        "x", "\xc3\xa9", "trailing ",    " ",
    };
    std::string bytes;
    for (int i = 0; i < count; ++i) {
        std::vector<std::string> values;
        values.push_back("ID" + std::to_string(i));
        // Field 0 is the ID set above. Adding i shifts the values by one per record: field 1 gets
        // awkward[1] in record 0 and awkward[2] in record 1.
        for (std::size_t f = 1; f < register_image::stored_layout.size(); ++f) {
            std::string value = awkward[(i + f) % awkward.size()];
            const std::size_t room = register_image::stored_layout[f].width - 1;
            if (value == "x" || value == "\xc3\xa9") {
                // With room for 9 bytes, the two-byte character fits four times and leaves one
                // byte free.
                std::string filled;
                while (filled.size() + value.size() <= room) filled += value;
                value = filled;
            }
            // A value longer than the narrow fields (age, gender) is left out there.
            values.push_back(value.size() <= room ? value : "");
        }
        bytes += register_image::stored_record(values);
    }
    return bytes;
}

std::string field_list() {
    std::string list;
    for (const auto& f : register_image::stored_layout) {
        list += (list.empty() ? "" : ",") + std::string(f.name);
    }
    return list;
}
