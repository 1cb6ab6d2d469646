/*
 * Carries a command's output to standard output or to a file that gets its name only on commit.
 * Creating the file refuses a directory, and an existing file unless it may be replaced, before a
 * temporary one is made. text_output gathers text in front of either destination, and its finish()
 * must come last, as it alone commits the file. A file's write errors come back from each flush,
 * those of standard output only from finish().
 */
#include "output.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console.hpp"

// ---------------------------------------------------------------------------
// Output files

namespace {

failure exists_failure(const std::string& path) { return path + " already exists; --force replaces it"; }

// lstat does not follow a symbolic link, so even a link that leads nowhere counts as an existing
// file.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

result<durable_replacement> new_replacement(const std::string& target, const std::string& temp, mode_t mode) {
    io_error error;
    auto file = durable_replacement::create(target, temp, mode, error);
    if (!file) return failure(error);
    return std::move(*file);
}

std::optional<failure> refused_directory(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path + " is a directory";
    return std::nullopt;
}

result<output_file> output_file::create(const std::string& path, bool replace) {
    if (auto refused = refused_directory(path)) return *refused;
    if (!replace && exists(path)) return exists_failure(path);
    auto file = new_replacement(path, durable_replacement::temp_name_for(path), 0600);
    if (!file) return file.why();
    return output_file(std::move(*file), path, replace);
}

std::optional<failure> output_file::commit() {
    // Unless it may be replaced, neither is a file that appeared meanwhile.
    if (!replace_ && exists(path_)) return exists_failure(path_);
    return file_.commit();
}

// ---------------------------------------------------------------------------
// Text

text_output::text_output(std::optional<output_file> file) : file_(std::move(file)) {
    // A record's text may take the buffer past the mark before it goes out.
    text_.reserve(flush_at + 64 * 1024);
}

std::optional<failure> text_output::flush() {
    if (text_.empty()) return std::nullopt;
    std::optional<failure> failed;
    if (file_) {
        failed = file_->write(text_);
    } else {
        print(text_);
    }
    // Cleared after a failed write too, so a later flush does not send the same text again.
    text_.clear();
    return failed;
}

std::optional<failure> text_output::finish() {
    // A failed flush returns before the commit, so an incomplete file never takes the target's
    // name.
    if (auto failed = flush()) return failed;
    if (file_) return file_->commit();
    flush_output();
    // The stream's error flag stays set once a write fails, so this also catches a failure in an
    // earlier flush.
    if (std::ferror(stdout) == 0) return std::nullopt;
    return "cannot write standard output: " + std::string(std::strerror(errno));
}

bool text_output::to_terminal() const { return !file_ && output_is_terminal(); }
