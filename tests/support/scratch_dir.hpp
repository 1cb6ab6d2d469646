// Scratch directories and whole-file reads and writes, for tests that plant
// files before a program runs and check them after.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <string_view>

// A fresh directory (mkdtemp under $TMPDIR, else /tmp), removed with all its
// contents on destruction. A test that works in it (enter) has the working
// directory put back then; and whatever the test put into the file-call
// table `sys` (an injected fault), the real calls are back once the
// directory goes, even after a failure half way.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const;  // path() + "/" + name

    // Makes it the working directory, for code that names its files
    // relative to it (the records file, login.conf).
    void enter();

private:
    std::string path_;
    std::string left_;  // the working directory before enter(); "" if never entered
};

std::string read_file(const std::string& path);  // all bytes; "" if absent
bool file_exists(const std::string& path);       // anything by that name, a link too
// The permission bits (07777); -1 if absent.
int file_mode(const std::string& path);
// Exactly `mode`, whatever the umask.
void write_file(const std::string& path, std::string_view bytes, mode_t mode = 0600);
// The names of the entries in a directory (not its subdirectories' entries).
std::set<std::string> names_in(const std::string& dir);
