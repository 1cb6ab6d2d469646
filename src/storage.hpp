// The register's files: every read and write of `filename`, the deletion's
// `temp`, and the durable replacement of a whole file that login.conf, the
// deletion and the admin tool's copies share.
//
// Who may touch the register, and when:
//   - One session per register directory: the session lock, an exclusive
//     flock on the directory itself (the deletion replaces `filename`, so a
//     lock on the file would not hold), kept for the session's whole run.
//   - Readers beside a session (the admin tool's check, find, backup) take
//     a snapshot: `filename` opened for reading with a shared
//     open-file-description lock held for the length of the read.
//   - The session's add and edit take a short exclusive lock on `filename`
//     around their write and fsync, so a snapshot never sees a record half
//     written. A deletion needs none: it writes a new file and renames it
//     over `filename` in one step, while a reader keeps reading the old one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "record.hpp"

inline constexpr const char* records_file_name = "filename";
inline constexpr const char* temp_file_name = "temp";

// ---------------------------------------------------------------------------
// File calls. Every call that writes a file of the register directory (the
// records, the settings, the admin tool's copies and its history) goes
// through this table, so that a test can make any one of them fail, or
// record them all and build from the record what a power cut could leave.

struct flock;

struct file_calls {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*read)(int fd, void* buf, std::size_t count);
    ssize_t (*pread)(int fd, void* buf, std::size_t count, off_t offset);
    ssize_t (*write)(int fd, const void* buf, std::size_t count);
    ssize_t (*pwrite)(int fd, const void* buf, std::size_t count, off_t offset);
    int (*fsync)(int fd);
    int (*ftruncate)(int fd, off_t length);
    int (*rename)(const char* from, const char* to);
    int (*unlink)(const char* path);
    int (*close)(int fd);
    // fcntl with a record lock: F_OFD_SETLKW and F_OFD_SETLK.
    int (*lock)(int fd, int command, struct flock* lock);
    // copy_file_range: bytes copied from one file to another by the kernel.
    ssize_t (*copy_range)(int from, off_t* from_offset, int to, off_t* to_offset,
                          std::size_t count, unsigned flags);
    // fdatasync: the file's data and size made durable (the history's
    // database asks no more).
    int (*datasync)(int fd);
    int (*mkdir)(const char* path, mode_t mode);
    // linkat from `from` (a path, or /proc/self/fd/N with
    // AT_SYMLINK_FOLLOW for a file that has no name) to the new name `to`.
    int (*link)(const char* from, const char* to, int flags);
    // rename that fails with EEXIST instead of replacing a file at `to`.
    int (*rename_noreplace)(const char* from, const char* to);
};

// The calls in use; the real system calls unless a test swapped them.
extern file_calls sys;
extern const file_calls real_file_calls;

// What went wrong with a file, and which file.
struct io_error {
    std::string file;
    std::string_view call;  // "open", "read", "write", ...; "type": not a regular file
    int error = 0;          // errno; 0 for a short write
    // The failure as a sentence naming the file: "cannot read filename:
    // Input/output error", "temp is not a regular file".
    std::string message() const;
};

// An open file descriptor with its file's name; closed on every way out.
class unique_file {
public:
    unique_file() = default;
    unique_file(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    unique_file(const unique_file&) = delete;
    unique_file& operator=(const unique_file&) = delete;
    unique_file(unique_file&& other) noexcept;
    unique_file& operator=(unique_file&& other) noexcept;
    ~unique_file();

    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Closes now and reports a failed close (a late write error).
    std::optional<io_error> close();

private:
    int fd_ = -1;
    std::string name_;
};

// Writes all of buf at the file's position, going on after a partial
// write; a write that fails or makes no progress is an error (error 0 for
// no progress).
std::optional<io_error> write_all(const unique_file& file, const void* buf, std::size_t count);

// Makes a change to a directory's entries (a new, linked or renamed file)
// durable.
std::optional<io_error> sync_directory(const std::string& dir = ".");

// The directory part of a path, where its entry lives: "." for a bare name.
std::string directory_of(std::string_view path);

// Makes the directory (one level) with the mode when it is absent, and
// then makes its entry in its parent durable, so that a file made durable
// in it later is not lost with the directory at a power cut. `made` tells
// whether it was made here; an existing entry of that name is no error
// (the caller looks at what it is).
std::optional<io_error> make_directory(const std::string& path, mode_t mode, bool& made);

// ---------------------------------------------------------------------------
// Locks

// A lock on a whole file for as long as its owner lives, held by the open
// file description (so by this descriptor alone, not by the process): a
// shared one for a reader, an exclusive one for a writer. Taking it waits
// for the other kind to be released.
class file_lock {
public:
    static file_lock shared(const unique_file& file) { return file_lock(file, false); }
    static file_lock exclusive(const unique_file& file) { return file_lock(file, true); }
    file_lock(file_lock&& other) noexcept;
    file_lock& operator=(file_lock&&) = delete;
    ~file_lock();

    // Set when the lock could not be taken; nothing is held then.
    const std::optional<io_error>& error() const { return error_; }

private:
    file_lock(const unique_file& file, bool exclusive);
    int fd_ = -1;
    std::optional<io_error> error_;
};

struct session_attempt;

// One session per register directory: an exclusive flock on the working
// directory, held until the owner goes (or the process ends).
class session_lock {
public:
    // Tries once, without waiting.
    static session_attempt try_take();
    session_lock(session_lock&&) noexcept = default;
    session_lock& operator=(session_lock&&) = delete;

private:
    explicit session_lock(unique_file directory) : directory_(std::move(directory)) {}
    unique_file directory_;
};

// What came of one try at the session lock: the lock when taken; otherwise
// `busy` when another session holds it, or the call that failed on the
// register directory ("cannot open the register directory: ...").
struct session_attempt {
    std::optional<session_lock> lock;
    bool busy = false;
    std::optional<io_error> error;
};

// ---------------------------------------------------------------------------
// The ways the operations reach the records file.

// Read-only scan (search, view). Fails when the file is absent, is not a
// regular file, or cannot be read.
std::optional<unique_file> open_records_for_reading();
// Scan and append (add). Creates the file with mode 0600 when absent; never
// truncates an existing one.
std::optional<unique_file> open_records_for_adding();
// Scan and rewrite in place (edit). The file must exist.
std::optional<unique_file> open_records_for_editing();

// The register as it stands at one moment, for a reader beside a session:
// `filename` open for reading under a shared lock, which holds off every add
// and edit until the snapshot goes. A deletion goes on meanwhile, into a new
// file; the snapshot keeps the old one.
class register_snapshot {
public:
    // Fails when the file (`filename` unless another register file is
    // named) is absent, not a regular file, or cannot be opened, locked or
    // examined. `filename` is never read through a link; a file named by
    // the user (a backup) may be one.
    static std::optional<register_snapshot> take(io_error& error,
                                                 const char* path = records_file_name,
                                                 bool through_link = false);
    // The same of a file already open for reading: a register that no one
    // else writes (one the admin tool rebuilt from the history).
    static std::optional<register_snapshot> take(io_error& error, unique_file file);
    register_snapshot(register_snapshot&&) noexcept = default;
    register_snapshot& operator=(register_snapshot&&) = delete;

    const unique_file& file() const { return file_; }
    // The file's size under the lock: whole records and a trailing piece.
    off_t size() const { return size_; }
    std::size_t whole_records() const { return static_cast<std::size_t>(size_) / record_size; }

private:
    register_snapshot(unique_file file, file_lock lock, off_t size)
        : file_(std::move(file)), lock_(std::move(lock)), size_(size) {}
    unique_file file_;
    file_lock lock_;
    off_t size_ = 0;
};

// Walks the whole records of a file from its first byte. Records are read
// in large runs per call and handed out in place, without a copy.
class record_scanner {
public:
    // From the record starting at byte `from` (the file's first byte by
    // default) up to byte `to`: the whole file, or a part of it for
    // readers that walk the parts side by side.
    explicit record_scanner(const unique_file& file, off_t from = 0,
                            off_t to = std::numeric_limits<off_t>::max());
    // Records per read: a part that starts on a multiple of as many
    // records starts and ends each of its reads on a page boundary.
    static constexpr std::size_t run_records = 2048;
    record_scanner(const record_scanner&) = delete;
    record_scanner& operator=(const record_scanner&) = delete;

    // The next whole record, or nullptr at the end (a short trailing piece
    // or a read error ends the walk). Valid until the next call.
    const rcrd* next();
    // All whole records of the next run not yet handed out; empty at the
    // end. Valid until the next call.
    std::span<const rcrd> next_run();

    // Byte offset of a record of the run `next_run` returned last.
    off_t offset_of(const rcrd& r) const;
    // The offset of the end of the whole records handed out so far.
    off_t whole_length() const { return offset_; }
    // Set when a read failed; the walk ended early then.
    const std::optional<io_error>& error() const { return error_; }

private:
    bool refill();

    const unique_file& file_;
    std::unique_ptr<rcrd[]> buffer_;
    std::size_t bytes_ = 0;    // bytes held in buffer_
    std::size_t next_ = 0;     // index of the next record to hand out
    off_t file_pos_ = 0;       // file offset of the byte after buffer_'s data
    off_t offset_ = 0;         // file offset of the next record handed out
    off_t end_;                // where the walk stops at the latest
    bool at_end_ = false;
    std::optional<io_error> error_;
};

// A pass over a large register in parts side by side (the admin tool's
// check, find, reports and diff, and the deletion's search for its ID):
// one thread alone looks at the records more slowly than the kernel copies
// them into its buffer, so the register is shared out in stretches of
// whole runs of the scanner, each read by a thread of its own with a
// scanner of its own, so that every read starts and ends on a page
// boundary. A small register is one part, read in the caller's thread:
// starting threads would cost more than they save.
//
// How a pass over `records` records is shared out: `parts` stretches of
// `part_records` records each (the last stretch shorter), at most one a
// processor, and one alone for a small register.
struct pass_plan {
    std::size_t parts;
    std::size_t part_records;

    static pass_plan for_records(std::size_t records, std::size_t processors);
    static pass_plan for_records(std::size_t records);  // this process's processors

    // The bytes [from, to) of part `part`, in a file whose whole records
    // take `whole_bytes`.
    off_t part_start(std::size_t part) const;
    off_t part_end(std::size_t part, off_t whole_bytes) const;
};

// Writes `r` as a new record right after the first `whole_length` bytes (a
// shorter trailing piece is cut away), and makes it durable, under the
// exclusive lock. On failure the file is cut back to `whole_length`.
std::optional<io_error> append_record(const unique_file& file, off_t whole_length,
                                      const rcrd& r);

// Writes `r` over the record at `offset` with one positioned write and makes
// it durable, under the exclusive lock, then reads the stored record back
// into `read_back`. On a failed write the old bytes `old` are put back.
std::optional<io_error> rewrite_record(const unique_file& file, off_t offset,
                                       const rcrd& r, const rcrd& old, rcrd& read_back);

// ---------------------------------------------------------------------------
// Replacing a whole file

// A new file that takes the place of `target` only once it is complete and
// durable. It is created under a temporary name in the target's directory,
// exclusively and never through a link, with the given mode whatever the
// umask; it is written, fsynced, closed and renamed over the target, and the
// directory is fsynced. Until the rename it is removed on every way out, so
// an existing target is replaced only by a whole new file or not at all.
//
// What is written goes to the disk in steps while the writer goes on (a
// writeback is started every few megabytes), so that the one fsync at the
// end has little left to do.
class durable_replacement {
public:
    // A temporary file of the same name (left by a crash) is removed first.
    static std::optional<durable_replacement> create(std::string target, std::string temp,
                                                     mode_t mode, io_error& error);
    // The same with a file that has no name yet, open for reading too: a
    // temporary file of the target's directory that nothing names
    // (O_TMPFILE; where the file system has none, one made as `fallback`
    // and removed at once), so nothing of it outlives the program until
    // name() names it.
    static std::optional<durable_replacement> create_unnamed(std::string target, const std::string& fallback,
                                                             mode_t mode, io_error& error);
    // The same in the place of an old file of one's own that is of no more
    // use (`spare`, renamed to `temp`, then written over from its start and
    // cut to what was written at the commit): its blocks and its pages in
    // the cache are reused, where a new file would allocate its own and the
    // old one's removal would free them all. None, and no error, when
    // there is no such regular file.
    static std::optional<durable_replacement> reuse(std::string target, std::string temp, const std::string& spare,
                                                    mode_t mode);
    // Gives an unnamed file the temporary name `temp` and the mode (a file of
    // that name, left by a crash, goes first). Fails for a file made as the
    // fallback, which can be named no more.
    std::optional<io_error> name(std::string temp, mode_t mode);
    // The temporary name for target that belongs to this process:
    // "TARGET.PID.tmp".
    static std::string temp_name_for(const std::string& target);
    bool named() const { return !temp_.empty(); }

    durable_replacement(durable_replacement&& other) noexcept;
    durable_replacement& operator=(durable_replacement&&) = delete;
    ~durable_replacement();

    const unique_file& file() const { return file_; }
    // Appends to the file, starting the writeback of each step written.
    std::optional<io_error> write(const void* buf, std::size_t count);
    std::optional<io_error> write(std::string_view text) { return write(text.data(), text.size()); }
    // Appends the bytes of `source` from offset `from` up to `to`, copied by
    // the kernel from file to file (through a buffer where the file system
    // cannot), starting the writeback as write() does.
    std::optional<io_error> copy_from(const unique_file& source, off_t from, off_t to);
    // Bytes whose writeback has been started: grows by a step or more at a
    // time.
    off_t handed_to_disk() const { return handed_to_disk_; }

    // fsync, close, rename over the target, fsync the directory. After a
    // failure `in_place()` tells whether the new file had already taken the
    // target's place (only making the rename durable failed then). With
    // `keep_existing` a file already at the target stays and the commit
    // fails with EEXIST: the new file only ever takes a free name.
    enum class at_target { replace, keep_existing };
    std::optional<io_error> commit(at_target rule = at_target::replace);
    bool in_place() const { return in_place_; }

private:
    durable_replacement(unique_file file, std::string target, std::string temp)
        : file_(std::move(file)), target_(std::move(target)), temp_(std::move(temp)) {}
    // Counts bytes appended, and starts their writeback once a step has
    // gathered.
    void wrote(std::size_t count);
    std::optional<io_error> copy_through_buffer(const unique_file& source, off_t from, off_t to);
    unique_file file_;
    std::string target_;
    std::string temp_;  // the temporary name; empty while there is none
    off_t written_ = 0;
    off_t handed_to_disk_ = 0;
    bool in_place_ = false;
    bool reused_ = false;  // written over an old file, which may be longer
    bool owner_ = true;  // false once moved from
};

// ---------------------------------------------------------------------------
// Temporary files cut short
//
// A temporary file being written (the deletion's `temp`, an import's new
// register, a backup's or an export's copy) must not outlive a program
// that ends in the middle of it, by a signal or by end of input. While an
// unfinished_file lives, its path is on a short list that
// remove_unfinished_files() clears; each program's main has that run on
// those ways out (the menu program at program end, the admin tool from its
// signal handlers).
class unfinished_file {
public:
    // A path too long for the list, or one past the list's few places, is
    // not listed.
    explicit unfinished_file(std::string_view path);
    unfinished_file(unfinished_file&& other) noexcept;
    unfinished_file& operator=(unfinished_file&&) = delete;
    // Takes the path off the list; the file itself stays.
    ~unfinished_file();

    // The file is finished (it has taken its target's place): off the list.
    void finished();

private:
    int place_ = -1;  // on the list, or -1
};

// Removes every listed file and empties the list. Async-signal-safe: a
// signal handler may call it.
void remove_unfinished_files();

// The deletion's new register: `temp` in the register directory, created
// fresh with the mode of the records file. Removed on every way out unless
// it has taken the place of the records file; listed as unfinished meanwhile,
// so that it goes also when the program ends in the middle of the deletion.
class replacement_file {
public:
    static std::optional<replacement_file> create(const unique_file& records);
    replacement_file(replacement_file&& other) noexcept = default;
    replacement_file& operator=(replacement_file&&) = delete;

    // Copies every whole record of `records` whose ID is not `id`, once a
    // record with that ID is found: when none has it, nothing is written.
    std::optional<io_error> copy_all_but(const unique_file& records, std::string_view id);
    // Records left out by copy_all_but: 0 when no record has the ID.
    std::size_t left_out() const { return left_out_; }
    // Makes the copy durable and renames it over the records file.
    std::optional<io_error> replace_records();

private:
    explicit replacement_file(durable_replacement file)
        : listed_(temp_file_name), file_(std::move(file)) {}
    // Copies the kept records from `kept_from_` up to `to`.
    std::optional<io_error> copy_kept(const unique_file& records, off_t to);
    // Copies the kept records before the record at `at`, and leaves that
    // one out.
    std::optional<io_error> leave_out(const unique_file& records, off_t at);

    unfinished_file listed_;  // taken off the list only after file_ is gone
    durable_replacement file_;
    std::size_t left_out_ = 0;
    off_t kept_from_ = 0;     // the old register's first byte not yet copied or left out
};

// Removes a `temp` left behind by a crash, or by a deletion cut short by
// end of input or a signal.
void remove_temp_file();
