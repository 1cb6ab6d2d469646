// File calls made to fail through the table `sys` (storage.hpp), for the
// tests of a writer that must leave nothing behind when one fails. Each
// puts one failing call in place; scratch_dir puts the real ones back.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "storage.hpp"

namespace failing_calls {

// A failure for a table of cases: the word the writer's message names the
// failed call by, and what makes the call fail.
struct failure {
    const char* call;
    void (*make)();
};

inline void open_refused() {
    sys.open = [](const char*, int, mode_t) {
        errno = EACCES;
        return -1;
    };
}
inline void disk_full_at_write() {
    sys.write = [](int, const void*, std::size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
}
// A write that takes no byte and reports no error.
inline void write_takes_nothing() {
    sys.write = [](int, const void*, std::size_t) -> ssize_t { return 0; };
}
inline void fsync_fails() {
    sys.fsync = [](int) {
        errno = EIO;
        return -1;
    };
}
// The file is closed, and the close reports a late write error.
inline void close_fails() {
    sys.close = [](int fd) {
        ::close(fd);
        errno = EIO;
        return -1;
    };
}
inline void rename_fails() {
    sys.rename = [](const char*, const char*) {
        errno = EXDEV;
        return -1;
    };
}
inline void lock_refused() {
    sys.lock = [](int, int, struct flock*) {
        errno = ENOLCK;
        return -1;
    };
}

}  // namespace failing_calls
