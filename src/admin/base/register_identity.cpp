/*
 * Keeps a register directory's random name in a small file in that directory, making it on first
 * demand. A caller that may create it goes through read, write and read again, and the second read
 * gives the answer, so two commands racing to put a file there both return the content of the one
 * that won. The file is looked up in the working directory, and one that fails the checks is
 * reported, not replaced.
 */
#include "base/register_identity.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/output.hpp"
#include "base/register_files.hpp"

namespace {

constexpr std::size_t identity_digits = 32;

std::string where() { return std::string(identity_file_name) + " in " + register_directory(); }

failure no_identity(std::string_view why) {
    return where() + " is not a register's identity (" + std::string(why) + "); it is left as it is";
}

// The file's text, or why it is none.
result<std::optional<std::string>> read_identity() {
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps the open from hanging
    // on a FIFO with no writer, which the regular file check then refuses.
    const int fd = open(identity_file_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        if (errno == ELOOP) return no_identity("a symbolic link, never followed");
        return failure(io_error{where(), "open", errno});
    }
    unique_file file(fd, where());
    struct stat st {};
    if (fstat(fd, &st) != 0) return failure(io_error{where(), "stat", errno});
    if (!S_ISREG(st.st_mode)) return no_identity("not a regular file");
    // One byte more than the 33 of a valid file, so that a longer one shows: a file of 40 bytes
    // reads as 34 and is refused, where a buffer of 33 could take its beginning for an identity.
    char text[identity_digits + 2];
    const ssize_t n = pread(fd, text, sizeof text, 0);
    if (n < 0) return failure(io_error{where(), "read", errno});
    const std::string_view read(text, static_cast<std::size_t>(n));
    if (read.size() != identity_digits + 1 || read.back() != '\n' || !is_random_name(read.substr(0, identity_digits))) {
        return no_identity("the tool writes 32 hexadecimal digits and a line end");
    }
    return std::optional<std::string>(read.substr(0, identity_digits));
}

// A new identity, in place unless another command put one there first.
std::optional<failure> write_identity() {
    const std::string temp = durable_replacement::temp_name_for(identity_file_name);
    auto file = new_replacement(identity_file_name, temp, 0600);
    if (!file) return file.why();
    unfinished_file cleanup(temp);  // off the list once the file is gone or in place
    if (auto failed = file->write(random_name() + "\n")) return failure(*failed);
    auto failed = file->commit(durable_replacement::at_target::keep_existing);
    // EEXIST means another command's identity came first, which is no failure, and neither is an
    // error once the file is in place; register_identity() reads the file again for the name that
    // counts.
    if (failed && !file->in_place() && failed->error != EEXIST) return failure(*failed);
    return std::nullopt;
}

}  // namespace

std::string random_name() {
    unsigned char bytes[identity_digits / 2];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        // A signal may interrupt the call before it gives any bytes, so it is made again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    std::string name;
    char hex[3];
    for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        name += hex;
    }
    return name;
}

bool is_random_name(std::string_view text) {
    if (text.size() != identity_digits) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

result<std::optional<std::string>> existing_identity() { return read_identity(); }

result<std::string> register_identity() {
    auto found = read_identity();
    if (!found) return found.why();
    if (*found) return **found;
    if (auto failed = write_identity()) return *failed;
    found = read_identity();
    if (!found) return found.why();
    if (!*found) return failure(where() + " was not made");
    return **found;
}

std::string this_register(const std::string& identity) {
    return "the register in " + register_directory() + " (identity " + identity + ")";
}
