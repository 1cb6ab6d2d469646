#include "base/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/progress.hpp"
#include "console.hpp"

// ---------------------------------------------------------------------------
// Output files

result<durable_replacement> new_replacement(const std::string& target, const std::string& temp, mode_t mode) {
    io_error error;
    auto file = durable_replacement::create(target, temp, mode, error);
    if (!file) return failure(error);
    return std::move(*file);
}

result<output_file> output_file::create(const std::string& path, const destination_rules& rules, const sayer& say) {
    if (auto refused = refused_destination(path, rules)) return *refused;
    remove_dead_leftovers(path, rules, say);
    const std::string temp = durable_replacement::temp_name_for(path);
    // Listed before the file is made, so that a signal in any instant
    // after it removes it.
    unfinished_file listed(temp);
    auto file = new_replacement(path, temp, 0600);
    if (!file) return file.why();
    auto lock_holder = hold_writer_lock(file->file());
    if (!lock_holder) return lock_holder.why();
    return output_file(std::move(listed), std::move(*file), std::move(*lock_holder), path, rules);
}

std::optional<failure> output_file::commit() {
    // Whatever appeared at the name meanwhile is judged as at the start;
    // and where nothing may be replaced, the rename itself replaces
    // nothing, whatever appears in the instant before it.
    if (auto refused = refused_destination(path_, rules_)) return refused;
    const auto rule = rules_.replace && rules_.dated_prefix.empty() ? durable_replacement::at_target::replace
                                                                    : durable_replacement::at_target::keep_existing;
    auto failed = file_.commit(rule);
    lock_holder_.close();
    if (!failed || file_.in_place()) return std::nullopt;
    if (failed->error == EEXIST) return path_ + " appeared meanwhile; it stays as it is";
    return failure(*failed);
}

namespace {

// Every byte of `from`, in large reads, handed to write(bytes, count).
template <typename Write>
std::optional<failure> copy_bytes(const unique_file& from, Write write) {
    constexpr std::size_t buffer_size = std::size_t{1} << 20;
    std::unique_ptr<char[]> buffer(new char[buffer_size]);
    for (off_t at = 0;;) {
        const ssize_t n = sys.pread(from.fd(), buffer.get(), buffer_size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_error{from.name(), "read", errno};
        if (n == 0) return std::nullopt;
        if (auto failed = write(buffer.get(), static_cast<std::size_t>(n))) return failed;
        at += n;
    }
}

}  // namespace

std::optional<failure> copy_all(const unique_file& from, output_file& to) {
    return copy_bytes(from, [&](const char* bytes, std::size_t count) { return to.write(bytes, count); });
}

std::optional<failure> copy_all(const unique_file& from, text_output& to) {
    return copy_bytes(from, [&](const char* bytes, std::size_t count) {
        to.text().append(bytes, count);
        return to.flush();
    });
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
    } else if (output_is_terminal()) {
        // The text goes out whole before a progress line is drawn again.
        progress_pause pause;
        print(text_);
        flush_output();
    } else {
        print(text_);
    }
    text_.clear();
    return failed;
}

std::optional<failure> text_output::finish() {
    if (auto failed = flush()) return failed;
    if (file_) return file_->commit();
    flush_output();
    if (std::ferror(stdout) == 0) return std::nullopt;
    return "cannot write standard output: " + std::string(std::strerror(errno));
}

bool text_output::to_terminal() const { return !file_ && output_is_terminal(); }

// ---------------------------------------------------------------------------
// Scratch files

namespace {

// What came of making a scratch file in a directory: the file, or the call
// that failed.
struct scratch_attempt {
    std::optional<unique_file> file;
    io_error error;
};

scratch_attempt scratch_file_in(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return {unique_file(fd, "a scratch file in " + dir), {}};
    if (errno != EOPNOTSUPP && errno != EISDIR) return {std::nullopt, io_error{dir, "open", errno}};
    std::string name = dir + "/.prisoner-scratch-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return {std::nullopt, io_error{name, "open", errno}};
    unlink(name.c_str());
    return {unique_file(fd, "a scratch file in " + dir), {}};
}

}  // namespace

result<unique_file> scratch_file_beside(const std::string& path) {
    scratch_attempt beside = scratch_file_in(directory_part(path));
    if (beside.file) return std::move(*beside.file);
    const int error = beside.error.error;
    if (error == EACCES || error == EROFS || error == EPERM) {
        // A reader that may not write there: the temporary directory.
        const char* tmp = std::getenv("TMPDIR");
        scratch_attempt elsewhere = scratch_file_in(tmp && *tmp ? tmp : "/tmp");
        if (elsewhere.file) return std::move(*elsewhere.file);
        return failure(elsewhere.error);
    }
    return failure(beside.error);
}
