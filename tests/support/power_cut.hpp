// What a power cut can leave of a writer's work.
//
// A writer runs in a child process, in a register directory of the test's
// own, with every file call it makes logged through the file-call table
// (file_call_log.hpp), with the bytes each write wrote, and its standard
// output and error in one file. From the directory as it was before and
// that log, each_crash() builds every state a power cut at any moment of
// the run could leave on the disk:
//
//   - a write, a cut (ftruncate) or an O_TRUNC is durable once its file
//     has been synced (fsync, fdatasync) after it; until then it may be
//     lost, and a write may also be torn: only its first 512-byte sectors
//     (counted as the file's, from its first byte) reached the disk;
//   - a change of names (a file made, renamed, linked or removed, a
//     directory made) is durable once its directory has been synced after
//     it; until then it may be lost;
//   - SQLite's index of its log in shared memory (FILE-shm) is left out:
//     SQLite makes it again from the log after a crash;
//   - the changes not yet durable are lost or kept each on its own, in any
//     combination (all of them where they are few, else every prefix of
//     them in the order they were made, each one alone lost or alone kept,
//     and a fixed sample of others).
//
// Each state is handed over with the output the program had shown before
// that moment, so that a check can hold it to what it said: a success
// shown must be durable, a kept copy named must be there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "file_call_log.hpp"

namespace power_cut {

// A directory tree: each file's bytes and each directory, by their paths
// relative to the tree's root.
struct tree {
    std::map<std::string, std::string> files;
    std::set<std::string> directories;
    std::map<std::string, ino_t> inodes;  // as read from the disk (read_tree)

    const std::string* file(const std::string& path) const {
        auto found = files.find(path);
        return found == files.end() ? nullptr : &found->second;
    }
    // The paths of files in a directory ("" for the root) whose names start
    // with `prefix`.
    std::set<std::string> names_in(const std::string& dir, std::string_view prefix = "") const;
};

// The tree below `root` (regular files and directories; anything else is
// left out).
tree read_tree(const std::filesystem::path& root);
// Makes the tree below `root`, an empty directory.
void write_tree(const tree& t, const std::filesystem::path& root);

// A writer's run with its file calls recorded.
struct recorded_run {
    tree before;
    tree after;      // as the run left it, the power on
    ino_t root = 0;  // the tree's root's inode
    std::unique_ptr<file_call_log::log> calls = std::make_unique<file_call_log::log>();
    std::unique_ptr<file_call_log::byte_store> bytes = std::make_unique<file_call_log::byte_store>();
    std::string output;  // standard output and error, as written
    int status = -1;     // the child's wait status
    bool exited_with(int code) const;
};

// Runs `body` in a child process working in `work`, a directory of the
// tree below `root` (the register directory, with what the writer writes
// beside it), with `input` on its standard input and its file calls
// recorded from its first; the child ends with the status `body` returns.
// A hang ends the child at a generous limit.
recorded_run record_run(const std::filesystem::path& root, const std::string& work, const std::function<int()>& body,
                        std::string_view input = {});

// A state a power cut could leave, and what had been shown by then.
struct crash {
    const tree& state;
    std::string_view shown;
    std::string moment;  // "before call N (...)" with what was lost or torn, for messages
};

// What came of checking every state.
struct verdict {
    std::size_t states = 0;
    std::size_t wrong = 0;
    std::string problems;  // the first few, each with its moment
};

// Calls `check` on every state a power cut during the run could leave
// (each distinct state and output once). The check says what is wrong
// with a state, or nothing.
verdict each_crash(const recorded_run& run, const std::function<std::optional<std::string>(const crash&)>& check);

}  // namespace power_cut
