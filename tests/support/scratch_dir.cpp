/*
 * Gives a test a directory that lives as long as its object, and plain helpers to plant files and
 * look at them afterwards. The helpers call the system directly, not through `sys`, so a fault
 * injected there leaves them working. Failing to make the directory or write a file throws with
 * errno's reason, while an unreadable file just reads as empty.
 */
#include "scratch_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "storage.hpp"

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

scratch_dir::scratch_dir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/prisoner-test-XXXXXX";
    // mkdtemp fills in the X's in place, so the pattern is the real path only after this call.
    if (!mkdtemp(pattern.data())) throw_errno("mkdtemp " + pattern);
    path_ = pattern;
}

scratch_dir::~scratch_dir() {
    sys = real_file_calls;
    std::error_code ignored;
    // Steps out before the removal; errors are dropped because a destructor must not throw.
    if (!left_.empty()) std::filesystem::current_path(left_, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::string scratch_dir::file(std::string_view name) const {
    return path_ + "/" + std::string(name);
}

void scratch_dir::enter() {
    // Only the first call records the directory, so entering twice still returns to the original
    // one.
    if (left_.empty()) left_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool file_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int file_mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

void write_file(const std::string& path, std::string_view bytes, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw_errno("open " + path);
    bool ok = fchmod(fd, mode) == 0;  // exactly `mode`, whatever the umask
    for (std::size_t done = 0; ok && done < bytes.size();) {
        // A short write resumes where it stopped: 100 of 386 bytes taken leaves 286 from offset
        // 100.
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // close may overwrite errno, which the throw below reports.
    int saved = errno;
    close(fd);
    errno = saved;
    if (!ok) throw_errno("write " + path);
}

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}
