// A log of the file calls the program makes, in order, taken through the
// `sys` table: which file each call was for, the file's size when it
// began, and what it returned. Tests check the order the safeguards need
// (a write made durable before the rename, the directory synced after it)
// against the log, which no fault can show; and the power-cut test
// (power_cut.hpp) builds from it every state a power cut could leave, for
// which each entry also says which file (its inode) and which directory a
// call changed, what a write wrote (in a byte store beside the log, when
// one is given), and how much the program had shown on its standard output
// and error by then.
//
// The log lives wherever the test puts it (memory shared with a child, for
// one), so it holds plain data only.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "storage.hpp"

namespace file_call_log {

// rename stands for a rename that never replaces a file too; sync for
// fsync and fdatasync alike.
enum class op : char { open, read, write, sync, truncate, rename, unlink, close, mkdir, link };

struct entry {
    op call;
    long result;     // what the call returned: -1 on failure
    off_t size;      // the file's size when the call began; -1 when unknown
    off_t position;  // a write's offset, a truncate's length; -1 otherwise
    char file[128];  // the file as named (below the working directory, relative to it); a rename's or link's target
    char from[128];  // a rename's or link's source
    // For the power-cut test:
    ino_t inode;        // the file the call acted on (a rename's or link's: the one now at the target)
    ino_t directory;    // the directory holding `file`'s entry, for a call that changes entries
    ino_t from_directory;
    bool created;       // an open that made a new file
    bool unnamed;       // made with O_TMPFILE: no name yet (`file` is its directory)
    bool truncated;     // an open with O_TRUNC of an existing file
    bool is_directory;  // the file is a directory
    long bytes_at;      // a write's bytes in the byte store; -1 when not kept
    off_t shown;        // bytes the program had written to its standard output and error before the call; -1: unknown
};

struct log {
    int count;
    bool full;
    entry entries[4096];
};

// What the writes wrote, for the power-cut test.
struct byte_store {
    long used;
    bool full;
    char bytes[std::size_t{8} << 20];
};

namespace detail {

inline log* target = nullptr;
inline byte_store* store = nullptr;
inline file_calls inner;  // the calls under the log
inline char names[1024][128];
inline char working_directory[PATH_MAX];

// A path as the log keeps it: one below the working directory relative to
// it (SQLite names its files in full).
inline const char* relative(const char* path) {
    if (path == nullptr) return "";
    const std::size_t n = std::strlen(working_directory);
    if (n == 0 || std::strncmp(path, working_directory, n) != 0) return path;
    if (path[n] == '\0') return ".";
    return path[n] == '/' ? path + n + 1 : path;
}

inline void copy_name(char (&to)[128], const char* name) {
    std::strncpy(to, relative(name), sizeof to - 1);
    to[sizeof to - 1] = '\0';
}

inline off_t size_of(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

inline ino_t inode_of(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

inline ino_t inode_at(const char* path) {
    struct stat st {};
    return lstat(path, &st) == 0 ? st.st_ino : 0;
}

inline bool is_directory(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory holding a path's entry.
inline ino_t directory_of(const char* path) {
    std::string dir(path ? path : "");
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    return inode_at(dir.c_str());
}

// Standard output and error as they have grown: the power-cut test gives
// the program regular files there.
inline off_t shown() {
    const off_t out = size_of(STDOUT_FILENO);
    const off_t err = size_of(STDERR_FILENO);
    if (out < 0 || err < 0) return -1;
    struct stat a {}, b {};
    fstat(STDOUT_FILENO, &a);
    fstat(STDERR_FILENO, &b);
    return a.st_ino == b.st_ino ? out : out + err;
}

inline const char* fd_name(int fd) {
    return fd >= 0 && fd < 1024 ? names[fd] : "";
}

inline entry* add(op call, long result, const char* file, off_t size, off_t position = -1,
                  const char* from = nullptr) {
    if (!target) return nullptr;
    if (target->count == static_cast<int>(std::size(target->entries))) {
        target->full = true;
        return nullptr;
    }
    entry& e = target->entries[target->count++];
    e = entry{};
    e.call = call;
    e.result = result;
    e.size = size;
    e.position = position;
    e.bytes_at = -1;
    e.shown = shown();
    copy_name(e.file, file);
    copy_name(e.from, from);
    return &e;
}

// Room in the store for the `count` bytes a call wrote; none when full.
inline char* room_for(entry* e, ssize_t count) {
    if (!e || !store || count <= 0) return nullptr;
    if (store->used + count > static_cast<long>(sizeof store->bytes)) {
        store->full = true;
        return nullptr;
    }
    e->bytes_at = store->used;
    store->used += count;
    return store->bytes + e->bytes_at;
}

// Where a write at the file's position lands.
inline off_t position_of(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_APPEND)) return size_of(fd);
    return lseek(fd, 0, SEEK_CUR);
}

inline entry* wrote(int fd, ssize_t n, off_t size, off_t offset) {
    entry* e = add(op::write, n, fd_name(fd), size, offset);
    if (e) e->inode = inode_of(fd);
    return e;
}

inline void wrote(int fd, ssize_t n, off_t size, off_t offset, const void* buf) {
    if (char* room = room_for(wrote(fd, n, size, offset), n)) std::memcpy(room, buf, static_cast<std::size_t>(n));
}

inline void changed_names(entry* e, const char* file, const char* from) {
    if (!e) return;
    e->inode = inode_at(file);
    e->directory = directory_of(file);
    if (from) e->from_directory = directory_of(from);
    struct stat st {};
    e->is_directory = lstat(file, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace detail

// The name the file descriptor was opened with, or "".
inline const char* name_of(int fd) { return detail::fd_name(fd); }

// Logs every call of `sys` from now on into `into`, each one still made
// by the calls in place before; with a byte store, also what each write
// wrote. Paths are kept relative to the working directory of this moment.
inline void record_into(log* into, byte_store* bytes = nullptr) {
    using namespace detail;
    target = into;
    target->count = 0;
    target->full = false;
    store = bytes;
    if (store) {
        store->used = 0;
        store->full = false;
    }
    if (!getcwd(working_directory, sizeof working_directory)) working_directory[0] = '\0';
    inner = sys;
    sys.open = [](const char* path, int flags, mode_t mode) {
        struct stat before {};
        const bool existed = lstat(path, &before) == 0;
        int fd = inner.open(path, flags, mode);
        if (fd >= 0 && fd < 1024) copy_name(names[fd], path);
        entry* e = add(op::open, fd, path, fd >= 0 ? size_of(fd) : -1);
        if (e && fd >= 0) {
            e->inode = inode_of(fd);
            e->directory = directory_of(path);
            e->is_directory = is_directory(fd);
            e->unnamed = (flags & O_TMPFILE) == O_TMPFILE;
            e->created = e->unnamed || ((flags & O_CREAT) && !existed);
            e->truncated = (flags & O_TRUNC) && existed && before.st_size > 0;
        }
        return fd;
    };
    sys.read = [](int fd, void* buf, std::size_t count) {
        ssize_t n = inner.read(fd, buf, count);
        add(op::read, n, fd_name(fd), size_of(fd));
        return n;
    };
    sys.pread = [](int fd, void* buf, std::size_t count, off_t offset) {
        ssize_t n = inner.pread(fd, buf, count, offset);
        add(op::read, n, fd_name(fd), size_of(fd), offset);
        return n;
    };
    sys.write = [](int fd, const void* buf, std::size_t count) {
        off_t size = size_of(fd);
        off_t at = position_of(fd);
        ssize_t n = inner.write(fd, buf, count);
        wrote(fd, n, size, at, buf);
        return n;
    };
    sys.pwrite = [](int fd, const void* buf, std::size_t count, off_t offset) {
        off_t size = size_of(fd);
        ssize_t n = inner.pwrite(fd, buf, count, offset);
        wrote(fd, n, size, offset, buf);
        return n;
    };
    // A copy from file to file is a write of the file copied into.
    sys.copy_range = [](int from, off_t* from_offset, int to, off_t* to_offset, std::size_t count,
                        unsigned flags) {
        off_t size = size_of(to);
        off_t at = to_offset ? *to_offset : position_of(to);
        off_t source_at = from_offset ? *from_offset : position_of(from);
        ssize_t n = inner.copy_range(from, from_offset, to, to_offset, count, flags);
        // What was copied, read again from the file it came from.
        if (char* room = room_for(wrote(to, n, size, at), n)) {
            if (real_file_calls.pread(from, room, static_cast<std::size_t>(n), source_at) != n) store->full = true;
        }
        return n;
    };
    sys.fsync = [](int fd) {
        int result = inner.fsync(fd);
        if (entry* e = add(op::sync, result, fd_name(fd), size_of(fd))) e->inode = inode_of(fd);
        return result;
    };
    sys.datasync = [](int fd) {
        int result = inner.datasync(fd);
        if (entry* e = add(op::sync, result, fd_name(fd), size_of(fd))) e->inode = inode_of(fd);
        return result;
    };
    sys.ftruncate = [](int fd, off_t length) {
        off_t size = size_of(fd);
        int result = inner.ftruncate(fd, length);
        if (entry* e = add(op::truncate, result, fd_name(fd), size, length)) e->inode = inode_of(fd);
        return result;
    };
    sys.rename = [](const char* from, const char* to) {
        int result = inner.rename(from, to);
        changed_names(add(op::rename, result, to, -1, -1, from), to, from);
        return result;
    };
    sys.rename_noreplace = [](const char* from, const char* to) {
        int result = inner.rename_noreplace(from, to);
        changed_names(add(op::rename, result, to, -1, -1, from), to, from);
        return result;
    };
    sys.link = [](const char* from, const char* to, int flags) {
        int result = inner.link(from, to, flags);
        changed_names(add(op::link, result, to, -1, -1, from), to, nullptr);
        return result;
    };
    sys.unlink = [](const char* path) {
        const ino_t inode = inode_at(path);
        const ino_t directory = directory_of(path);
        int result = inner.unlink(path);
        if (entry* e = add(op::unlink, result, path, -1)) {
            e->inode = inode;
            e->directory = directory;
        }
        return result;
    };
    sys.mkdir = [](const char* path, mode_t mode) {
        int result = inner.mkdir(path, mode);
        entry* e = add(op::mkdir, result, path, -1);
        changed_names(e, path, nullptr);
        if (e) e->created = result == 0;
        return result;
    };
    sys.close = [](int fd) {
        std::string name = fd_name(fd);
        if (fd >= 0 && fd < 1024) names[fd][0] = '\0';
        int result = inner.close(fd);
        add(op::close, result, name.c_str(), -1);
        return result;
    };
}

// Stops logging; the calls go on as they are.
inline void stop() { detail::target = nullptr; }

// Reading the log: the index of the first entry from `from` on that is the
// successful call `call` on `file`; -1 when there is none.
inline int find(const log& l, op call, std::string_view file, int from = 0) {
    for (int i = std::max(from, 0); i < l.count; ++i) {
        const entry& e = l.entries[i];
        if (e.call == call && e.result >= 0 && e.file == file) return i;
    }
    return -1;
}

// The index of the last successful `call` on `file`; -1 when there is none.
inline int find_last(const log& l, op call, std::string_view file) {
    for (int i = l.count - 1; i >= 0; --i) {
        const entry& e = l.entries[i];
        if (e.call == call && e.result >= 0 && e.file == file) return i;
    }
    return -1;
}

inline const char* call_name(op call) {
    static constexpr const char* names[] = {"open",   "read",   "write", "fsync", "truncate",
                                            "rename", "unlink", "close", "mkdir", "link"};
    return names[static_cast<int>(call)];
}

// One entry as text: "write temp = 386 (size 772)".
inline std::string describe(const entry& e) {
    std::string text = std::string(call_name(e.call)) + " " + (e.from[0] ? std::string(e.from) + " -> " : "") +
                       e.file + " = " + std::to_string(e.result);
    if (e.position >= 0) text += " at " + std::to_string(e.position);
    return text + " (size " + std::to_string(e.size) + ")";
}

// The log as text, one call a line, for a failure message.
inline std::string describe(const log& l) {
    std::string text;
    for (int i = 0; i < l.count; ++i) text += std::to_string(i) + " " + describe(l.entries[i]) + "\n";
    if (l.full) text += "... (log full)\n";
    return text;
}

}  // namespace file_call_log
