// A log of the file calls the program makes, in order, taken through the
// `sys` table: which file each call was for, the file's size when it
// began, and what it returned. Tests check the order the safeguards need
// (a write made durable before the rename, the directory synced after it)
// against the log, which no fault can show.
//
// The log lives wherever the test puts it (memory shared with a child, for
// one), so it holds plain data only.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "storage.hpp"

namespace file_call_log {

enum class op : char { open, read, write, sync, truncate, rename, unlink, close };

struct entry {
    op call;
    long result;     // what the call returned: -1 on failure
    off_t size;      // the file's size when the call began; -1 when unknown
    off_t position;  // a positioned write's offset, a truncate's length; -1 otherwise
    char file[64];   // the file as opened ("." for the directory); a rename's target
    char from[64];   // a rename's source
};

struct log {
    int count;
    bool full;
    entry entries[2048];
};

namespace detail {

inline log* target = nullptr;
inline file_calls inner;  // the calls under the log
inline char names[1024][64];

inline void copy_name(char (&to)[64], const char* name) {
    std::strncpy(to, name ? name : "", sizeof to - 1);
    to[sizeof to - 1] = '\0';
}

inline off_t size_of(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

inline const char* fd_name(int fd) {
    return fd >= 0 && fd < 1024 ? names[fd] : "";
}

inline void add(op call, long result, const char* file, off_t size, off_t position = -1,
                const char* from = nullptr) {
    if (!target) return;
    if (target->count == static_cast<int>(std::size(target->entries))) {
        target->full = true;
        return;
    }
    entry& e = target->entries[target->count++];
    e.call = call;
    e.result = result;
    e.size = size;
    e.position = position;
    copy_name(e.file, file);
    copy_name(e.from, from);
}

}  // namespace detail

// The name the file descriptor was opened with, or "".
inline const char* name_of(int fd) { return detail::fd_name(fd); }

// Logs every call of `sys` from now on into `into`, each one still made
// by the calls in place before.
inline void record_into(log* into) {
    using namespace detail;
    target = into;
    target->count = 0;
    target->full = false;
    inner = sys;
    sys.open = [](const char* path, int flags, mode_t mode) {
        int fd = inner.open(path, flags, mode);
        if (fd >= 0 && fd < 1024) copy_name(names[fd], path);
        add(op::open, fd, path, fd >= 0 ? size_of(fd) : -1);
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
        ssize_t n = inner.write(fd, buf, count);
        add(op::write, n, fd_name(fd), size);
        return n;
    };
    sys.pwrite = [](int fd, const void* buf, std::size_t count, off_t offset) {
        off_t size = size_of(fd);
        ssize_t n = inner.pwrite(fd, buf, count, offset);
        add(op::write, n, fd_name(fd), size, offset);
        return n;
    };
    // A copy from file to file is a write of the file copied into.
    sys.copy_range = [](int from, off_t* from_offset, int to, off_t* to_offset, std::size_t count,
                        unsigned flags) {
        off_t size = size_of(to);
        ssize_t n = inner.copy_range(from, from_offset, to, to_offset, count, flags);
        add(op::write, n, fd_name(to), size);
        return n;
    };
    sys.fsync = [](int fd) {
        int result = inner.fsync(fd);
        add(op::sync, result, fd_name(fd), size_of(fd));
        return result;
    };
    sys.ftruncate = [](int fd, off_t length) {
        off_t size = size_of(fd);
        int result = inner.ftruncate(fd, length);
        add(op::truncate, result, fd_name(fd), size, length);
        return result;
    };
    sys.rename = [](const char* from, const char* to) {
        int result = inner.rename(from, to);
        add(op::rename, result, to, -1, -1, from);
        return result;
    };
    sys.unlink = [](const char* path) {
        int result = inner.unlink(path);
        add(op::unlink, result, path, -1);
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

// The log as text, one call a line, for a failure message.
inline std::string describe(const log& l) {
    static constexpr const char* names[] = {"open",     "read",   "write",  "fsync",
                                            "truncate", "rename", "unlink", "close"};
    std::string text;
    for (int i = 0; i < l.count; ++i) {
        const entry& e = l.entries[i];
        text += std::to_string(i) + " " + names[static_cast<int>(e.call)] + " " +
                (e.from[0] ? std::string(e.from) + " -> " : "") + e.file + " = " +
                std::to_string(e.result) + " (size " + std::to_string(e.size) + ")\n";
    }
    if (l.full) text += "... (log full)\n";
    return text;
}

}  // namespace file_call_log
