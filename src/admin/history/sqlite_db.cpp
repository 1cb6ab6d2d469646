/*
 * Owns SQLite connections and prepared statements by move, and turns SQLite's error codes into
 * failures that name the file. The first sqlite_db::open of the process also installs, once, a VFS
 * layered over the system's as the default. From then on opens, reads, writes and removals reach
 * `sys` through replaced system calls, while syncs are made by the layer itself. The two meet in
 * layered_open, which learns a file's descriptor from the open call made below it on the same
 * thread. A failure's sentence is read from the connection, so problem() has to run before another
 * call on it.
 */
#include "history/sqlite_db.hpp"

#include <sys/types.h>

#include <mutex>
#include <utility>

#include "storage.hpp"

// The source is left with a null statement, which sqlite3_finalize ignores, so the statement is
// finalized once.
sqlite_statement::sqlite_statement(sqlite_statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)) {}

sqlite_statement& sqlite_statement::operator=(sqlite_statement&& other) noexcept {
    // Without this check a self-move would finalize the statement and then keep the dangling
    // pointer.
    if (this != &other) {
        sqlite3_finalize(statement_);
        statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
}

sqlite_statement::~sqlite_statement() { sqlite3_finalize(statement_); }

sqlite_statement& sqlite_statement::bind(int i, std::int64_t value) {
    sqlite3_bind_int64(statement_, i, value);
    return *this;
}

sqlite_statement& sqlite_statement::bind_null(int i) {
    sqlite3_bind_null(statement_, i);
    return *this;
}

// A null pointer binds SQL NULL whatever the size, so an empty blob needs a pointer that is not
// null.
sqlite_statement& sqlite_statement::bind_blob(int i, const void* bytes, std::size_t size) {
    sqlite3_bind_blob64(statement_, i, bytes, size, SQLITE_STATIC);
    return *this;
}

// A default-constructed view has a null data() and so binds SQL NULL, while "" binds an empty
// text.
sqlite_statement& sqlite_statement::bind_text(int i, std::string_view text) {
    sqlite3_bind_text64(statement_, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    return *this;
}

// SQLite gives a null pointer for NULL and for a blob of no bytes; both come back as an empty
// view, and is_null() tells them apart. The view points into SQLite's memory and ends with the
// next step, reset or finalize.
std::string_view sqlite_statement::blob(int column) const {
    const void* bytes = sqlite3_column_blob(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    return bytes ? std::string_view(static_cast<const char*>(bytes), static_cast<std::size_t>(size)) : "";
}

std::string_view sqlite_statement::text(int column) const {
    const unsigned char* chars = sqlite3_column_text(statement_, column);
    // Asked after sqlite3_column_text, which may convert the value to UTF-8: the size is then that
    // of the converted text.
    const int size = sqlite3_column_bytes(statement_, column);
    return chars ? std::string_view(reinterpret_cast<const char*>(chars), static_cast<std::size_t>(size)) : "";
}

// ---------------------------------------------------------------------------
// SQLite's files through the file-call table (storage.hpp), as every other
// file the tool writes: its opens, reads, writes, cuts and removals by the
// system calls SQLite lets a program put in place of its own, and its
// syncs by a thin layer over its file system code, which asks for no
// such replacement. So what SQLite makes durable, and when, is seen as
// every other writer's.

namespace {

// Set once, before the layer is registered; layered_open and layered_delete call through it.
sqlite3_vfs* system_vfs = nullptr;

// The descriptor SQLite's last open made in this thread: the file's, once
// its xOpen returns.
thread_local int last_opened = -1;

int open_call(const char* path, int flags, int mode) {
    const int fd = sys.open(path, flags, static_cast<mode_t>(mode));
    // A failed try leaves the value alone, so after several tries it holds the last descriptor
    // really opened.
    if (fd >= 0) last_opened = fd;
    return fd;
}
int close_call(int fd) { return sys.close(fd); }
ssize_t read_call(int fd, void* buf, size_t count) { return sys.read(fd, buf, count); }
ssize_t pread_call(int fd, void* buf, size_t count, off_t offset) { return sys.pread(fd, buf, count, offset); }
ssize_t write_call(int fd, const void* buf, size_t count) { return sys.write(fd, buf, count); }
ssize_t pwrite_call(int fd, const void* buf, size_t count, off_t offset) {
    return sys.pwrite(fd, buf, count, offset);
}
int ftruncate_call(int fd, off_t length) { return sys.ftruncate(fd, length); }
int unlink_call(const char* path) { return sys.unlink(path); }
int mkdir_call(const char* path, mode_t mode) { return sys.mkdir(path, mode); }

// A file of SQLite's: the system VFS's own after this header.
struct layered_file {
    // Has to stay first: SQLite knows the file by a pointer to this member, which the methods cast
    // back to layered_file.
    sqlite3_file base;
    sqlite3_file* below;
    int fd;                // -1: unknown, its syncs are the system VFS's
    const char* name;      // valid until xClose, as SQLite promises
    bool directory_due;    // a new journal's or log's entry, made durable at its first sync
};

sqlite3_file* below(sqlite3_file* file) { return reinterpret_cast<layered_file*>(file)->below; }

int layered_close(sqlite3_file* file) { return below(file)->pMethods->xClose(below(file)); }
int layered_read(sqlite3_file* file, void* buf, int count, sqlite3_int64 offset) {
    return below(file)->pMethods->xRead(below(file), buf, count, offset);
}
int layered_write(sqlite3_file* file, const void* buf, int count, sqlite3_int64 offset) {
    return below(file)->pMethods->xWrite(below(file), buf, count, offset);
}
int layered_truncate(sqlite3_file* file, sqlite3_int64 size) {
    return below(file)->pMethods->xTruncate(below(file), size);
}
// fdatasync, as the system VFS makes it on Linux; then, once, the
// directory of a journal or log just made, as it does too.
int layered_sync(sqlite3_file* file, int flags) {
    auto* f = reinterpret_cast<layered_file*>(file);
    // Returns before directory_due is looked at, since the system VFS's own sync sees to the
    // directory too.
    if (f->fd < 0) return f->below->pMethods->xSync(f->below, flags);
    if (sys.datasync(f->fd) != 0) return SQLITE_IOERR_FSYNC;
    // The directory comes after the file's data, and only for the first sync: later syncs of the
    // same journal or log find the flag cleared.
    if (f->directory_due) {
        f->directory_due = false;
        if (sync_directory(directory_of(f->name))) return SQLITE_IOERR_DIR_FSYNC;
    }
    return SQLITE_OK;
}
int layered_file_size(sqlite3_file* file, sqlite3_int64* size) {
    return below(file)->pMethods->xFileSize(below(file), size);
}
int layered_lock(sqlite3_file* file, int level) { return below(file)->pMethods->xLock(below(file), level); }
int layered_unlock(sqlite3_file* file, int level) { return below(file)->pMethods->xUnlock(below(file), level); }
int layered_check_reserved(sqlite3_file* file, int* out) {
    return below(file)->pMethods->xCheckReservedLock(below(file), out);
}
int layered_file_control(sqlite3_file* file, int op, void* arg) {
    return below(file)->pMethods->xFileControl(below(file), op, arg);
}
int layered_sector_size(sqlite3_file* file) { return below(file)->pMethods->xSectorSize(below(file)); }
int layered_characteristics(sqlite3_file* file) {
    return below(file)->pMethods->xDeviceCharacteristics(below(file));
}
// The shared memory used by write-ahead logging stays wholly the system VFS's.
int layered_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
    return below(file)->pMethods->xShmMap(below(file), page, size, extend, out);
}
int layered_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    return below(file)->pMethods->xShmLock(below(file), offset, n, flags);
}
void layered_shm_barrier(sqlite3_file* file) { below(file)->pMethods->xShmBarrier(below(file)); }
int layered_shm_unmap(sqlite3_file* file, int remove) { return below(file)->pMethods->xShmUnmap(below(file), remove); }
int layered_fetch(sqlite3_file* file, sqlite3_int64 offset, int count, void** out) {
    return below(file)->pMethods->xFetch(below(file), offset, count, out);
}
int layered_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* p) {
    return below(file)->pMethods->xUnfetch(below(file), offset, p);
}

// Version 3 of the table tells SQLite that the shared memory methods (from version 2) and fetch
// and unfetch (from version 3) are there to call. The order is that of the fields of
// sqlite3_io_methods.
constexpr sqlite3_io_methods layered_methods = {
    3,
    layered_close,
    layered_read,
    layered_write,
    layered_truncate,
    layered_sync,
    layered_file_size,
    layered_lock,
    layered_unlock,
    layered_check_reserved,
    layered_file_control,
    layered_sector_size,
    layered_characteristics,
    layered_shm_map,
    layered_shm_lock,
    layered_shm_barrier,
    layered_shm_unmap,
    layered_fetch,
    layered_unfetch,
};

int layered_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* f = reinterpret_cast<layered_file*>(file);
    // SQLite calls xClose after a failed open too if pMethods is set, so it stays null until the
    // file below is open.
    f->base.pMethods = nullptr;
    // The system VFS's file lies directly after the header, in the room szOsFile asks SQLite to
    // allocate.
    f->below = reinterpret_cast<sqlite3_file*>(f + 1);
    // Cleared first, so that an xOpen that makes no open call of its own leaves -1 and not the
    // descriptor of some earlier file.
    last_opened = -1;
    const int opened = system_vfs->xOpen(system_vfs, name, f->below, flags, out_flags);
    if (opened != SQLITE_OK) return opened;
    f->fd = last_opened;
    f->name = name;
    constexpr int journals = SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_WAL;
    // For example, a log opened with SQLITE_OPEN_WAL and SQLITE_OPEN_CREATE is due, a main
    // database opened with SQLITE_OPEN_CREATE is not. A temporary file may have no name, and so no
    // directory to sync.
    f->directory_due = name != nullptr && (flags & SQLITE_OPEN_CREATE) != 0 && (flags & journals) != 0;
    f->base.pMethods = &layered_methods;
    return SQLITE_OK;
}

int layered_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    // The 0 keeps the system VFS from syncing the directory itself; that is done below through
    // sync_directory, and only when SQLite asked for it and the removal succeeded.
    const int removed = system_vfs->xDelete(system_vfs, name, 0);
    if (removed != SQLITE_OK || !sync_dir) return removed;
    return sync_directory(directory_of(name)) ? SQLITE_IOERR_DIR_FSYNC : SQLITE_OK;
}

// Static, because SQLite keeps the pointer it is registered with.
sqlite3_vfs layered_vfs;

// Must run once only: after the registration at its end the default VFS is the layer, and a second
// run would make system_vfs point to it, so that layered_open would call itself.
void put_file_calls_under_sqlite() {
    system_vfs = sqlite3_vfs_find(nullptr);
    struct {
        const char* name;
        sqlite3_syscall_ptr call;
    } calls[] = {
        {"open", reinterpret_cast<sqlite3_syscall_ptr>(open_call)},
        {"close", reinterpret_cast<sqlite3_syscall_ptr>(close_call)},
        {"read", reinterpret_cast<sqlite3_syscall_ptr>(read_call)},
        {"pread64", reinterpret_cast<sqlite3_syscall_ptr>(pread_call)},
        {"write", reinterpret_cast<sqlite3_syscall_ptr>(write_call)},
        {"pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(pwrite_call)},
        {"ftruncate", reinterpret_cast<sqlite3_syscall_ptr>(ftruncate_call)},
        {"unlink", reinterpret_cast<sqlite3_syscall_ptr>(unlink_call)},
        {"mkdir", reinterpret_cast<sqlite3_syscall_ptr>(mkdir_call)},
    };
    // The calls are replaced in the system VFS itself, so they hold for its files however they are
    // opened.
    for (const auto& [name, call] : calls) system_vfs->xSetSystemCall(system_vfs, name, call);
    // The copy keeps the system VFS's other entries, such as its path, access and time functions;
    // only what is set below differs.
    layered_vfs = *system_vfs;
    layered_vfs.zName = "file-calls";
    // Room for both parts of a file: the header, then as many bytes as the system VFS wants for
    // its own.
    layered_vfs.szOsFile = static_cast<int>(sizeof(layered_file)) + system_vfs->szOsFile;
    layered_vfs.xOpen = layered_open;
    layered_vfs.xDelete = layered_delete;
    sqlite3_vfs_register(&layered_vfs, 1);
}

}  // namespace

result<sqlite_db> sqlite_db::open(const std::string& path, int flags, const std::string& name) {
    static std::once_flag layered;
    std::call_once(layered, put_file_calls_under_sqlite);
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // Owned before the result is looked at: a failed open usually still gives a connection, which
    // holds the message and has to be closed.
    sqlite_db owned(db, name.empty() ? path : name);
    if (opened != SQLITE_OK) return owned.problem("open it");
    // With extended codes on, sqlite3_errcode tells kinds of one error apart; problem() masks them
    // back to the primary code.
    sqlite3_extended_result_codes(db, 1);
    return owned;
}

sqlite_db::sqlite_db(sqlite_db&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)) {}

// sqlite3_close_v2 ignores null, and puts off the real closing while statements are still
// unfinalized, so a statement may outlive its sqlite_db.
sqlite_db::~sqlite_db() { sqlite3_close_v2(db_); }

// The text may hold several statements; they run in order up to the first that fails, and those
// before it are not undone by this call.
std::optional<failure> sqlite_db::exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return std::nullopt;
    return problem("write it");
}

// Only the first statement of the text is compiled. The length is passed, so the text need not end
// in a zero; an empty text succeeds with a null statement, which tests false.
result<sqlite_statement> sqlite_db::prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                           nullptr) != SQLITE_OK) {
        return problem("read it");
    }
    return sqlite_statement(statement);
}

result<std::int64_t> sqlite_db::single_integer(std::string_view sql) {
    auto statement = prepare(sql);
    if (!statement) return statement.why();
    const int stepped = statement->step();
    // Only the first row is read, and a NULL in it counts as 0, as with sqlite3_column_int64.
    if (stepped == SQLITE_ROW) return statement->integer(0);
    if (stepped == SQLITE_DONE) return std::int64_t{0};
    // The sentence is made before the statement is finalized on the way out.
    return problem("read it");
}

failure sqlite_db::problem(std::string_view what) const {
    // A null connection means sqlite3_open_v2 could not allocate one, so there is no message to
    // ask for.
    if (!db_) return path_ + ": SQLite could not " + std::string(what) + ": out of memory";
    // The low byte is the primary code: SQLITE_IOERR_FSYNC, 1034, becomes 10, SQLITE_IOERR. So any
    // extended form of SQLITE_CORRUPT is matched below as well.
    const int code = sqlite3_errcode(db_) & 0xFF;
    // Copied, because the text belongs to SQLite and a later call on the connection may overwrite
    // it.
    const std::string message = sqlite3_errmsg(db_);
    if (code == SQLITE_NOTADB) return path_ + " is not an SQLite database";
    if (code == SQLITE_CORRUPT) return path_ + " is damaged (SQLite: " + message + ")";
    return path_ + ": SQLite could not " + std::string(what) + ": " + message;
}
