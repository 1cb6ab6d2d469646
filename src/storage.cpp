#include "storage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "side_by_side.hpp"

// ---------------------------------------------------------------------------
// File calls

namespace {

int real_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int real_lock(int fd, int command, struct flock* lock) { return ::fcntl(fd, command, lock); }
int real_link(const char* from, const char* to, int flags) {
    return ::linkat(AT_FDCWD, from, AT_FDCWD, to, flags);
}
int real_rename_noreplace(const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

}  // namespace

const file_calls real_file_calls = {
    real_open,   ::read,      ::pread,   ::write,  ::pwrite,   ::fsync,
    ::ftruncate, ::rename,    ::unlink,  ::close,  real_lock,  ::copy_file_range,
    ::fdatasync, ::mkdir,     real_link, real_rename_noreplace,
};

file_calls sys = real_file_calls;

namespace {

// The verb for a failed call: "cannot VERB FILE".
std::string_view verb_of(std::string_view call) {
    struct verb {
        std::string_view call, verb;
    };
    static constexpr verb verbs[] = {
        {"open", "open"},       {"read", "read"},     {"pread", "read"},
        {"write", "write"},     {"pwrite", "write"},  {"fsync", "make durable"},
        {"close", "close"},     {"rename", "rename"}, {"lock", "lock"},
        {"stat", "examine"},    {"fchmod", "set the mode of"}, {"copy_range", "copy into"},
        {"mkdir", "create the directory"}, {"link", "link"},
    };
    for (const verb& v : verbs) {
        if (v.call == call) return v.verb;
    }
    return call;
}

}  // namespace

std::string io_error::message() const {
    if (call == "type") return file + " is not a regular file";
    std::string text = "cannot " + std::string(verb_of(call)) + " " + file + ": ";
    text += error == 0 ? "the disk took only part of a write" : std::strerror(error);
    return text;
}

unique_file::unique_file(unique_file&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

unique_file& unique_file::operator=(unique_file&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        name_ = std::move(other.name_);
    }
    return *this;
}

unique_file::~unique_file() { close(); }

std::optional<io_error> unique_file::close() {
    if (fd_ < 0) return std::nullopt;
    int fd = std::exchange(fd_, -1);
    if (sys.close(fd) != 0) return io_error{name_, "close", errno};
    return std::nullopt;
}

namespace {

io_error error_of(const unique_file& file, std::string_view call, int error = errno) {
    return io_error{file.name(), call, error};
}

// Writes all of buf, at `offset` or at the file's position, going on after
// a partial write; a write that fails or makes no progress is an error
// (error 0 for no progress).
std::optional<io_error> write_fully(const unique_file& file, const void* buf, std::size_t count,
                                    off_t offset, bool positioned) {
    const char* p = static_cast<const char*>(buf);
    while (count > 0) {
        ssize_t n = positioned ? sys.pwrite(file.fd(), p, count, offset)
                               : sys.write(file.fd(), p, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return error_of(file, positioned ? "pwrite" : "write");
        if (n == 0) return error_of(file, positioned ? "pwrite" : "write", 0);
        p += n;
        count -= static_cast<std::size_t>(n);
        offset += n;
    }
    return std::nullopt;
}

std::optional<io_error> write_at(const unique_file& file, const void* buf, std::size_t count,
                                 off_t offset) {
    return write_fully(file, buf, count, offset, true);
}

// Opens the records file; only a regular file is a register (a directory,
// device or link in its place is refused).
std::optional<unique_file> open_records(int flags, mode_t mode = 0) {
    int fd = sys.open(records_file_name, flags | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return std::nullopt;
    unique_file file(fd, records_file_name);
    struct stat st {};
    if (fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return file;
}

}  // namespace

std::optional<io_error> write_all(const unique_file& file, const void* buf, std::size_t count) {
    return write_fully(file, buf, count, 0, false);
}

std::optional<io_error> sync_directory(const std::string& dir) {
    int fd = sys.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return io_error{dir, "open", errno};
    unique_file directory(fd, dir);
    if (sys.fsync(directory.fd()) != 0) return error_of(directory, "fsync");
    return directory.close();
}

std::string directory_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::optional<io_error> make_directory(const std::string& path, mode_t mode, bool& made) {
    made = false;
    if (sys.mkdir(path.c_str(), mode) != 0) {
        if (errno == EEXIST) return std::nullopt;
        return io_error{path, "mkdir", errno};
    }
    made = true;
    std::string_view name = path;
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    return sync_directory(directory_of(name));
}

// ---------------------------------------------------------------------------
// Locks

namespace {

// Takes or drops a whole-file lock held by the open file description,
// waiting while another description holds a lock in the way.
int set_lock(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;  // from byte 0 to whatever end the file comes to have
    int result;
    do {
        result = sys.lock(fd, F_OFD_SETLKW, &lock);
    } while (result != 0 && errno == EINTR);
    return result;
}

}  // namespace

file_lock::file_lock(const unique_file& file, bool exclusive) {
    if (set_lock(file.fd(), exclusive ? F_WRLCK : F_RDLCK) != 0) {
        error_ = error_of(file, "lock");
        return;
    }
    fd_ = file.fd();
}

file_lock::file_lock(file_lock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(std::move(other.error_)) {}

file_lock::~file_lock() {
    if (fd_ >= 0) set_lock(fd_, F_UNLCK);
}

session_attempt session_lock::try_take() {
    constexpr const char* name = "the register directory";
    session_attempt attempt;
    int fd = sys.open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
        attempt.error = io_error{name, "open", errno};
        return attempt;
    }
    unique_file directory(fd, name);
    if (flock(directory.fd(), LOCK_EX | LOCK_NB) != 0) {
        attempt.busy = errno == EWOULDBLOCK;
        if (!attempt.busy) attempt.error = error_of(directory, "lock");
        return attempt;
    }
    attempt.lock.emplace(session_lock(std::move(directory)));
    return attempt;
}

// ---------------------------------------------------------------------------
// Opening

std::optional<unique_file> open_records_for_reading() { return open_records(O_RDONLY); }

std::optional<unique_file> open_records_for_adding() {
    if (auto file = open_records(O_RDWR | O_CREAT, 0600)) return file;
    // Second try: create the file only if it is still absent; an existing
    // register is never emptied.
    return open_records(O_RDWR | O_CREAT | O_EXCL, 0600);
}

std::optional<unique_file> open_records_for_editing() { return open_records(O_RDWR); }

std::optional<register_snapshot> register_snapshot::take(io_error& error, const char* path,
                                                         bool through_link) {
    // Without O_NONBLOCK a FIFO planted in its place would hold the open.
    int fd = sys.open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (through_link ? 0 : O_NOFOLLOW), 0);
    if (fd < 0) {
        error = io_error{path, "open", errno};
        return std::nullopt;
    }
    return take(error, unique_file(fd, path));
}

std::optional<register_snapshot> register_snapshot::take(io_error& error, unique_file file) {
    struct stat st {};
    if (fstat(file.fd(), &st) != 0) {
        error = error_of(file, "stat");
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = error_of(file, "type", 0);
        return std::nullopt;
    }
    file_lock lock = file_lock::shared(file);
    if (lock.error()) {
        error = *lock.error();
        return std::nullopt;
    }
    // The size counts only now: no add or edit runs while the lock is held.
    if (fstat(file.fd(), &st) != 0) {
        error = error_of(file, "stat");
        return std::nullopt;
    }
    posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return register_snapshot(std::move(file), std::move(lock), st.st_size);
}

// ---------------------------------------------------------------------------
// Scanning

namespace {

// Records per read: 2048 records are 193 pages, the least that starts and
// ends every read on a page boundary. So large a read keeps the
// system-call cost far below the copy cost, while the records just read
// are still in the processor's cache when the scan looks at them: fewer
// records per read cost more calls, more cost more cache misses.
constexpr std::size_t run_records = record_scanner::run_records;
constexpr std::size_t run_bytes = run_records * record_size;

// The records start at the first cache-line boundary in the buffer, a few
// records in: the kernel copies a read more slowly into a destination
// that is not cache-line aligned, and a large new[] block starts 16 bytes
// past a page. A record is 2 bytes past a multiple of 64, so one of the
// first 32 records is aligned.
constexpr std::size_t cache_line = 64;
constexpr std::size_t alignment_slack = cache_line / (record_size % cache_line);
static_assert(record_size % cache_line == 2);

rcrd* aligned_records(const std::unique_ptr<rcrd[]>& buffer) {
    auto address = reinterpret_cast<std::uintptr_t>(buffer.get());
    return buffer.get() + ((-address & (cache_line - 1)) >> 1);
}

}  // namespace

record_scanner::record_scanner(const unique_file& file, off_t from, off_t to)
    : file_(file), buffer_(new rcrd[run_records + alignment_slack]), file_pos_(from), offset_(from), end_(to) {}

bool record_scanner::refill() {
    if (at_end_) return false;
    char* bytes = reinterpret_cast<char*>(aligned_records(buffer_));
    // A piece of a record left by a short read moves to the front.
    std::size_t used = next_ * record_size;
    std::size_t carried = bytes_ - used;
    std::memmove(bytes, bytes + used, carried);
    bytes_ = carried;
    next_ = 0;
    while (bytes_ < run_bytes && file_pos_ < end_) {
        const auto wanted = static_cast<std::size_t>(std::min<off_t>(off_t(run_bytes - bytes_), end_ - file_pos_));
        ssize_t n = sys.pread(file_.fd(), bytes + bytes_, wanted, file_pos_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error_ = error_of(file_, "read");
        if (n <= 0) {
            at_end_ = true;
            break;
        }
        bytes_ += static_cast<std::size_t>(n);
        file_pos_ += n;
    }
    return bytes_ >= record_size;
}

std::span<const rcrd> record_scanner::next_run() {
    std::size_t held = bytes_ / record_size;
    if (next_ >= held) {
        if (!refill()) return {};
        held = bytes_ / record_size;
    }
    std::span<const rcrd> run(aligned_records(buffer_) + next_, held - next_);
    next_ = held;
    offset_ += static_cast<off_t>(run.size() * record_size);
    return run;
}

off_t record_scanner::offset_of(const rcrd& r) const {
    const rcrd* run_end = aligned_records(buffer_) + next_;
    return offset_ - static_cast<off_t>((run_end - &r) * record_size);
}

const rcrd* record_scanner::next() {
    if (next_ >= bytes_ / record_size && !refill()) return nullptr;
    offset_ += static_cast<off_t>(record_size);
    return aligned_records(buffer_) + next_++;
}

// ---------------------------------------------------------------------------
// Passes in parts

namespace {

// The most threads a pass is shared out to, and the fewest runs of the
// scanner a part is given.
constexpr std::size_t most_pass_parts = 8;
constexpr std::size_t least_runs_per_part = 16;

}  // namespace

pass_plan pass_plan::for_records(std::size_t records, std::size_t processors) {
    constexpr std::size_t run = record_scanner::run_records;
    const std::size_t runs = std::max<std::size_t>((records + run - 1) / run, 1);
    const std::size_t parts = std::clamp<std::size_t>(
        std::min({most_pass_parts, processors, runs / least_runs_per_part}), 1, most_pass_parts);
    const std::size_t part_records = (runs + parts - 1) / parts * run;
    return {std::max<std::size_t>((records + part_records - 1) / part_records, 1), part_records};
}

pass_plan pass_plan::for_records(std::size_t records) {
    return for_records(records, usable_processors());
}

off_t pass_plan::part_start(std::size_t part) const {
    return static_cast<off_t>(part * part_records * record_size);
}

off_t pass_plan::part_end(std::size_t part, off_t whole_bytes) const {
    return std::min(part_start(part + 1), whole_bytes);
}

// ---------------------------------------------------------------------------
// Writing

namespace {

std::optional<io_error> append_locked(const unique_file& file, off_t whole_length, const rcrd& r) {
    struct stat st {};
    if (fstat(file.fd(), &st) != 0) return error_of(file, "stat");
    // Only a short trailing piece may lie behind the whole records; anything
    // else means the scan did not reach the end, and nothing is written.
    if (st.st_size < whole_length || st.st_size - whole_length >= off_t(record_size)) {
        return error_of(file, "append", EIO);
    }
    if (st.st_size > whole_length && sys.ftruncate(file.fd(), whole_length) != 0) {
        return error_of(file, "ftruncate");
    }
    auto failed = write_at(file, &r, record_size, whole_length);
    if (!failed && sys.fsync(file.fd()) != 0) failed = error_of(file, "fsync");
    // The first record also made the file itself new.
    if (!failed && whole_length == 0) failed = sync_directory();
    if (failed) {
        // Cut back to the records that were there; nothing half-written stays.
        if (sys.ftruncate(file.fd(), whole_length) == 0) sys.fsync(file.fd());
    }
    return failed;
}

std::optional<io_error> rewrite_locked(const unique_file& file, off_t offset, const rcrd& r,
                                       const rcrd& old) {
    auto failed = write_at(file, &r, record_size, offset);
    if (!failed && sys.fsync(file.fd()) != 0) failed = error_of(file, "fsync");
    if (failed) {
        // Put the old bytes back so the record is whole as it was.
        if (!write_at(file, &old, record_size, offset)) sys.fsync(file.fd());
    }
    return failed;
}

}  // namespace

std::optional<io_error> append_record(const unique_file& file, off_t whole_length,
                                      const rcrd& r) {
    file_lock lock = file_lock::exclusive(file);
    if (lock.error()) return lock.error();
    return append_locked(file, whole_length, r);
}

std::optional<io_error> rewrite_record(const unique_file& file, off_t offset, const rcrd& r,
                                       const rcrd& old, rcrd& read_back) {
    {
        file_lock lock = file_lock::exclusive(file);
        if (lock.error()) return lock.error();
        if (auto failed = rewrite_locked(file, offset, r, old)) return failed;
    }
    ssize_t n = sys.pread(file.fd(), &read_back, record_size, offset);
    // The new record is stored and durable; if it cannot be read back, show
    // what was written.
    if (n != static_cast<ssize_t>(record_size)) read_back = r;
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Replacing a whole file

std::optional<durable_replacement> durable_replacement::create(std::string target,
                                                               std::string temp, mode_t mode,
                                                               io_error& error) {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = sys.open(temp.c_str(), flags, mode);
    if (fd < 0 && errno == EEXIST) {
        // Left by a crash (or a link planted in its place): it goes, and the
        // new one is created exclusively, so it is never some other file.
        sys.unlink(temp.c_str());
        fd = sys.open(temp.c_str(), flags, mode);
    }
    if (fd < 0) {
        error = io_error{temp, "open", errno};
        return std::nullopt;
    }
    durable_replacement replacement(unique_file(fd, temp), std::move(target), temp);
    // The umask may have narrowed the mode.
    if (fchmod(fd, mode) != 0) {
        error = error_of(replacement.file_, "fchmod");
        return std::nullopt;
    }
    return replacement;
}

std::optional<durable_replacement> durable_replacement::create_unnamed(std::string target,
                                                                       const std::string& fallback, mode_t mode,
                                                                       io_error& error) {
    const std::string directory = directory_of(target);
    const std::string described = "a temporary file beside " + target;
    int fd = sys.open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == ENOENT)) {
        fd = sys.open(fallback.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) sys.unlink(fallback.c_str());
    }
    if (fd < 0) {
        error = io_error{described, "create", errno};
        return std::nullopt;
    }
    return durable_replacement(unique_file(fd, described), std::move(target), "");
}

std::optional<durable_replacement> durable_replacement::reuse(std::string target, std::string temp,
                                                              const std::string& spare, mode_t mode) {
    if (sys.rename(spare.c_str(), temp.c_str()) != 0) return std::nullopt;
    const int fd = sys.open(temp.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        sys.unlink(temp.c_str());
        return std::nullopt;
    }
    durable_replacement replacement(unique_file(fd, temp), std::move(target), temp);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fchmod(fd, mode) != 0) return std::nullopt;
    replacement.reused_ = true;
    return replacement;
}

std::optional<io_error> durable_replacement::name(std::string temp, mode_t mode) {
    if (fchmod(file_.fd(), mode) != 0) return error_of(file_, "fchmod");
    const std::string self = "/proc/self/fd/" + std::to_string(file_.fd());
    int linked = sys.link(self.c_str(), temp.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno == EEXIST) {
        sys.unlink(temp.c_str());
        linked = sys.link(self.c_str(), temp.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (linked != 0) return io_error{temp, "link", errno};
    temp_ = std::move(temp);
    return std::nullopt;
}

std::string durable_replacement::temp_name_for(const std::string& target) {
    return target + "." + std::to_string(getpid()) + ".tmp";
}

durable_replacement::durable_replacement(durable_replacement&& other) noexcept
    : file_(std::move(other.file_)),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      written_(other.written_),
      handed_to_disk_(other.handed_to_disk_),
      in_place_(other.in_place_),
      reused_(other.reused_),
      owner_(std::exchange(other.owner_, false)) {}

durable_replacement::~durable_replacement() {
    if (!owner_ || in_place_) return;
    file_.close();
    if (!temp_.empty()) sys.unlink(temp_.c_str());
}

namespace {

// The step in which a long write starts its writeback.
constexpr off_t writeback_step = off_t{8} << 20;

}  // namespace

void durable_replacement::wrote(std::size_t count) {
    written_ += static_cast<off_t>(count);
    if (written_ - handed_to_disk_ >= writeback_step) {
        // Only a start: the fsync alone makes the file durable.
        (void)sync_file_range(file_.fd(), handed_to_disk_, written_ - handed_to_disk_,
                              SYNC_FILE_RANGE_WRITE);
        handed_to_disk_ = written_;
    }
}

std::optional<io_error> durable_replacement::write(const void* buf, std::size_t count) {
    if (auto failed = write_all(file_, buf, count)) return failed;
    wrote(count);
    return std::nullopt;
}

namespace {

// A file system that cannot copy from file to file in the kernel says so
// with one of these.
bool cannot_copy_in_kernel(int error) {
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

}  // namespace

std::optional<io_error> durable_replacement::copy_from(const unique_file& source, off_t from,
                                                       off_t to) {
    while (from < to) {
        const auto piece = static_cast<std::size_t>(std::min(to - from, writeback_step));
        // The source's offset moves with `from`; the new file's is its own.
        const ssize_t n = sys.copy_range(source.fd(), &from, file_.fd(), nullptr, piece, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && cannot_copy_in_kernel(errno)) return copy_through_buffer(source, from, to);
        if (n < 0) return error_of(file_, "copy_range");
        // The source ends before `to`: it was cut short meanwhile.
        if (n == 0) return error_of(source, "read", ENODATA);
        wrote(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

std::optional<io_error> durable_replacement::copy_through_buffer(const unique_file& source,
                                                                 off_t from, off_t to) {
    constexpr std::size_t buffer_size = std::size_t{1} << 20;
    std::unique_ptr<char[]> buffer(new char[buffer_size]);
    while (from < to) {
        const auto piece = static_cast<std::size_t>(std::min<off_t>(to - from, buffer_size));
        const ssize_t n = sys.pread(source.fd(), buffer.get(), piece, from);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return error_of(source, "read");
        if (n == 0) return error_of(source, "read", ENODATA);
        if (auto failed = write(buffer.get(), static_cast<std::size_t>(n))) return failed;
        from += n;
    }
    return std::nullopt;
}

std::optional<io_error> durable_replacement::commit(at_target rule) {
    if (reused_ && sys.ftruncate(file_.fd(), written_) != 0) return error_of(file_, "ftruncate");
    if (sys.fsync(file_.fd()) != 0) return error_of(file_, "fsync");
    if (auto failed = file_.close()) return failed;
    if (temp_.empty()) return error_of(file_, "rename", ENOENT);
    const int renamed = rule == at_target::replace
                            ? sys.rename(temp_.c_str(), target_.c_str())
                            : sys.rename_noreplace(temp_.c_str(), target_.c_str());
    if (renamed != 0) return error_of(file_, "rename");
    in_place_ = true;
    return sync_directory(directory_of(target_));
}

// ---------------------------------------------------------------------------
// Temporary files cut short

namespace {

// A place on the list. A signal may come at any moment, so a path is
// written whole before its place is marked taken, and the mark is cleared
// before the place is reused.
struct unfinished_place {
    char path[PATH_MAX];
    std::atomic<bool> taken{false};
};
static_assert(std::atomic<bool>::is_always_lock_free, "read from a signal handler");

constexpr int unfinished_places = 4;
unfinished_place unfinished[unfinished_places];

}  // namespace

unfinished_file::unfinished_file(std::string_view path) {
    if (path.size() >= PATH_MAX) return;
    for (int i = 0; i < unfinished_places; ++i) {
        unfinished_place& place = unfinished[i];
        if (place.taken.load()) continue;
        std::memcpy(place.path, path.data(), path.size());
        place.path[path.size()] = '\0';
        place.taken.store(true);
        place_ = i;
        return;
    }
}

unfinished_file::unfinished_file(unfinished_file&& other) noexcept
    : place_(std::exchange(other.place_, -1)) {}

unfinished_file::~unfinished_file() { finished(); }

void unfinished_file::finished() {
    if (place_ >= 0) unfinished[place_].taken.store(false);
    place_ = -1;
}

void remove_unfinished_files() {
    for (unfinished_place& place : unfinished) {
        if (place.taken.load()) sys.unlink(place.path);
        place.taken.store(false);
    }
}

// ---------------------------------------------------------------------------
// The deletion's replacement file

void remove_temp_file() { sys.unlink(temp_file_name); }

std::optional<replacement_file> replacement_file::create(const unique_file& records) {
    struct stat st {};
    if (fstat(records.fd(), &st) != 0) return std::nullopt;
    io_error error;
    auto temp = durable_replacement::create(records_file_name, temp_file_name,
                                            st.st_mode & 07777, error);
    if (!temp) return std::nullopt;
    return replacement_file(std::move(*temp));
}

std::optional<io_error> replacement_file::copy_kept(const unique_file& records, off_t to) {
    if (auto failed = file_.copy_from(records, kept_from_, to)) return failed;
    kept_from_ = to;
    return std::nullopt;
}

namespace {

// Where the records with the ID lie in a large register, found in parts side
// by side (pass_plan): one scan of the whole file in one thread would
// come before the copy.
std::optional<io_error> places_of_id(const unique_file& records, off_t whole_bytes, const pass_plan& plan,
                                     std::string_view id, std::vector<off_t>& places) {
    std::vector<std::vector<off_t>> found(plan.parts);
    std::vector<std::optional<io_error>> failed(plan.parts);
    side_by_side(plan.parts, [&](std::size_t part) {
        const off_t end = plan.part_end(part, whole_bytes);
        record_scanner scan(records, plan.part_start(part), end);
        for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
            for (const rcrd& r : run) {
                if (id_equals(r, id)) found[part].push_back(scan.offset_of(r));
            }
        }
        failed[part] = scan.error();
        if (!failed[part] && scan.whole_length() != end) failed[part] = error_of(records, "read", ENODATA);
    });
    for (std::size_t part = 0; part < plan.parts; ++part) {
        if (failed[part]) return failed[part];
        places.insert(places.end(), found[part].begin(), found[part].end());
    }
    return std::nullopt;
}

}  // namespace

std::optional<io_error> replacement_file::copy_all_but(const unique_file& records,
                                                       std::string_view id) {
    struct stat st {};
    if (fstat(records.fd(), &st) != 0) return error_of(records, "stat");
    const std::size_t whole_records = static_cast<std::size_t>(st.st_size) / record_size;
    // A few parts: each holds a buffer of its own while the menu runs.
    constexpr std::size_t most_parts = 4;
    const pass_plan plan = pass_plan::for_records(whole_records, std::min(usable_processors(), most_parts));
    if (plan.parts > 1) {
        // A large register: the records left out found first, then the kept
        // ones copied between them by the kernel.
        const auto whole_bytes = static_cast<off_t>(whole_records * record_size);
        std::vector<off_t> places;
        if (auto failed = places_of_id(records, whole_bytes, plan, id, places)) return failed;
        for (off_t at : places) {
            if (auto failed = leave_out(records, at)) return failed;
        }
        if (left_out_ == 0) return std::nullopt;
        return copy_kept(records, whole_bytes);
    }
    // The scan only looks for the ID; the kernel copies the kept records
    // between the ones left out, which never pass through the scan's buffer.
    // Until a first record with the ID is found, nothing is copied.
    record_scanner scan(records);
    for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
        for (const rcrd& r : run) {
            if (!id_equals(r, id)) continue;
            if (auto failed = leave_out(records, scan.offset_of(r))) return failed;
        }
        if (left_out_ > 0 && scan.whole_length() - kept_from_ >= writeback_step) {
            if (auto failed = copy_kept(records, scan.whole_length())) return failed;
        }
    }
    if (scan.error()) return scan.error();
    if (left_out_ == 0) return std::nullopt;
    return copy_kept(records, scan.whole_length());
}

std::optional<io_error> replacement_file::leave_out(const unique_file& records, off_t at) {
    if (auto failed = copy_kept(records, at)) return failed;
    kept_from_ = at + static_cast<off_t>(record_size);
    ++left_out_;
    return std::nullopt;
}

std::optional<io_error> replacement_file::replace_records() {
    auto failed = file_.commit();
    if (file_.in_place()) listed_.finished();
    // Once the new register is in place, a failure to make the rename
    // durable does not undo the deletion.
    if (file_.in_place()) return std::nullopt;
    return failed;
}
