/*
 * Publishes who is changing the register as a one-line locked file, and reads it back. The writing
 * side fills and locks a temporary file, then renames it; the resulting object keeps the
 * descriptor, and with it the lock, until its destructor takes the name away. The reading side
 * accepts a line only when a probe finds the lock held, and keeps the file open so the probe can
 * be repeated.
 */
#include "author_mark.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "register_directory.hpp"

namespace {

constexpr const char* mark_temp_name = "author.tmp";

struct kind_word {
    change_author::kind who;
    std::string_view word;
};
constexpr kind_word kind_words[] = {
    {change_author::kind::operator_name, "operator"},
    {change_author::kind::unix_user, "user"},
};

// A mark is one short line; anything longer is not one.
constexpr std::size_t most_mark_bytes = 256;

struct flock whole_file_lock(short type) {
    // Zeroed start and length cover the file from its first byte to its end, however far it grows;
    // open-file-description locks also require l_pid to be 0.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

// Whether another process holds a lock on the open file.
bool held_by_another(int fd) {
    // A read-lock probe conflicts only with a write lock, so other readers' locks do not count. A
    // failed probe counts as not held.
    struct flock probe = whole_file_lock(F_RDLCK);
    return sys.lock(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

bool same_file(int fd, const char* path) {
    struct stat open_one {};
    struct stat named {};
    return fstat(fd, &open_one) == 0 && lstat(path, &named) == 0 && open_one.st_dev == named.st_dev &&
           open_one.st_ino == named.st_ino;
}

}  // namespace

std::string_view author_kind_word(change_author::kind who) {
    for (const kind_word& k : kind_words) {
        if (k.who == who) return k.word;
    }
    return {};
}

std::optional<change_author::kind> author_kind_named(std::string_view word) {
    for (const kind_word& k : kind_words) {
        if (k.word == word) return k.who;
    }
    return std::nullopt;
}

std::string author_text(const std::optional<change_author>& author) {
    if (!author) return "unknown";
    return std::string(author_kind_word(author->who)) + " " + author->name;
}

std::optional<change_author> author_from_text(std::string_view text) {
    // In "operator alice" the first blank is at 8, so the kind is bytes 0 to 7 and the name starts
    // at 9. Later blanks stay in the name.
    const std::size_t blank = text.find(' ');
    if (blank == std::string_view::npos || blank + 1 == text.size()) return std::nullopt;
    const auto who = author_kind_named(text.substr(0, blank));
    if (!who) return std::nullopt;
    return change_author{*who, std::string(text.substr(blank + 1))};
}

change_author running_user() {
    const uid_t uid = getuid();
    return {change_author::kind::unix_user, account_name(uid).value_or(std::to_string(uid))};
}

std::optional<author_mark> author_mark::put(const change_author& author, io_error& error) {
    const std::string line = author_text(author) + "\n";
    sys.unlink(mark_temp_name);  // left by a writer killed while it made the mark
    const int fd = sys.open(mark_temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = io_error{mark_temp_name, "open", errno};
        return std::nullopt;
    }
    unique_file file(fd, mark_temp_name);
    unfinished_file listed(mark_temp_name);
    struct flock lock = whole_file_lock(F_WRLCK);
    std::optional<io_error> failed;
    if (fchmod(fd, 0600) != 0) failed = io_error{mark_temp_name, "fchmod", errno};
    if (!failed && sys.lock(fd, F_OFD_SETLK, &lock) != 0) failed = io_error{mark_temp_name, "lock", errno};
    if (!failed) failed = write_all(file, line.data(), line.size());
    // Named once it is whole and held: a reader never believes half a mark.
    if (!failed && sys.rename(mark_temp_name, author_file_name) != 0) {
        failed = io_error{author_file_name, "rename", errno};
    }
    if (failed) {
        sys.unlink(mark_temp_name);
        error = *failed;
        return std::nullopt;
    }
    listed.finished();
    return author_mark(std::move(file), unfinished_file(author_file_name));
}

author_mark::~author_mark() {
    // The name may by now lead to a later writer's mark, which must stay. This body runs before
    // the members are destroyed, so the lock is still held at the unlink.
    if (file_ && same_file(file_.fd(), author_file_name)) sys.unlink(author_file_name);
}

author_reading read_author_mark(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    unique_file file(fd, path);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !held_by_another(fd)) return {};
    char text[most_mark_bytes];
    const ssize_t n = pread(fd, text, sizeof text, 0);
    if (n <= 0) return {};
    const std::string_view read(text, static_cast<std::size_t>(n));
    const std::size_t end = read.find('\n');
    // The newline must be among the 256 bytes read, so a line may hold at most 255 before it.
    if (end == std::string_view::npos) return {};
    // A held mark whose text names no author still passes its file on, so still_held() can be true
    // while author() is empty.
    return author_reading(author_from_text(read.substr(0, end)), std::move(file));
}

std::optional<change_author> current_author(const char* path) { return read_author_mark(path).author(); }

// Probes the file opened at the reading, not the name, so a newer mark renamed over it does not
// count.
bool author_reading::still_held() const { return file_ && held_by_another(file_.fd()); }
