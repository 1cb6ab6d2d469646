#include "base/destination.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "author_mark.hpp"
#include "base/register_files.hpp"
#include "login.hpp"
#include "text.hpp"

namespace {

// A dated name as read back from a directory's entry.
struct dated_file {
    std::string name;
    std::string stamp;
    unsigned suffix = 1;  // 1 for the name without one
    bool operator<(const dated_file& other) const {
        return stamp != other.stamp ? stamp < other.stamp : suffix < other.suffix;
    }
};

// The entry name as a dated name of `prefix`, or nothing when it is not
// exactly one.
std::optional<dated_file> as_dated_name(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    std::string_view rest = name.substr(prefix.size());
    // YYYYMMDDTHHMMSSZ
    constexpr std::string_view shape = "00000000T000000Z";
    if (rest.size() < shape.size()) return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = rest[i] >= '0' && rest[i] <= '9';
        if (shape[i] == '0' ? !digit : rest[i] != shape[i]) return std::nullopt;
    }
    dated_file file{std::string(name), std::string(rest.substr(0, shape.size())), 1};
    rest.remove_prefix(shape.size());
    if (rest.empty()) return file;
    // "-N", N from 2, no leading zero.
    if (rest.size() < 2 || rest.size() > 10 || rest[0] != '-' || rest[1] == '0') return std::nullopt;
    unsigned suffix = 0;
    for (char c : rest.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        suffix = suffix * 10 + static_cast<unsigned>(c - '0');
    }
    if (suffix < 2) return std::nullopt;
    file.suffix = suffix;
    return file;
}

std::string utc_stamp(std::time_t when) {
    std::tm parts {};
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// The files a register directory holds of its own: the records, the
// deletion's and the import's new register, the login, the mark of who is
// changing the register, the register's identity, and the history
// database with its companions. Kept copies are matched by their prefix.
constexpr std::array<std::string_view, 6> register_own_names = {
    records_file_name, temp_file_name, settings_file_name, author_file_name, identity_file_name, history_file_name,
};

bool is_register_own_name(std::string_view name) {
    for (std::string_view own : register_own_names) {
        if (name == own) return true;
    }
    if (name.starts_with(history_file_name)) {
        const std::string_view suffix = name.substr(std::string_view(history_file_name).size());
        for (std::string_view companion : database_companions) {
            if (suffix == companion) return true;
        }
    }
    return name.starts_with(kept_copy_prefix);
}

std::string joined(const std::string& dir, std::string_view name) {
    return dir == "." ? std::string(name) : dir + "/" + std::string(name);
}

bool entry_exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Whether a session holds the directory's session lock. A shared lock
// taken and dropped at once: it cannot be had while a session holds its
// exclusive one.
bool held_by_a_session(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    unique_file directory(fd, dir);
    if (flock(directory.fd(), LOCK_SH | LOCK_NB) == 0) {
        flock(directory.fd(), LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

// What lies at an existing path that is not a regular file, as the end of
// "PATH is ..."; nothing for a regular file (also through a link).
std::optional<std::string> not_a_regular_file(const std::string& path, const struct stat& entry) {
    if (S_ISLNK(entry.st_mode)) {
        struct stat target {};
        if (stat(path.c_str(), &target) != 0) return "a link to nothing that can be written";
        if (S_ISREG(target.st_mode)) return std::nullopt;
        return "a link to something that is not a regular file";
    }
    if (S_ISREG(entry.st_mode)) return std::nullopt;
    if (S_ISCHR(entry.st_mode) || S_ISBLK(entry.st_mode)) return "a device";
    if (S_ISFIFO(entry.st_mode)) return "a FIFO";
    if (S_ISSOCK(entry.st_mode)) return "a socket";
    return "not a regular file";
}

std::string what_is_written(destination_kind kind) {
    switch (kind) {
        case destination_kind::backup: return "a backup";
        case destination_kind::kept_copy: return "the kept copy";
        case destination_kind::history: return "the history";
        case destination_kind::export_file: break;
    }
    return "an export";
}

// ---------------------------------------------------------------------------
// Leftovers of dead writers

// A temporary file's name taken apart: STEM.PID.tmp.
struct temporary_name {
    std::string stem;
    pid_t pid = 0;
};

std::optional<temporary_name> as_temporary_name(std::string_view name) {
    constexpr std::string_view suffix = ".tmp";
    if (!name.ends_with(suffix)) return std::nullopt;
    name.remove_suffix(suffix.size());
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    long long pid = 0;
    for (char c : name.substr(dot + 1)) {
        if (c < '0' || c > '9' || pid > 4'194'304) return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return temporary_name{std::string(name.substr(0, dot)), static_cast<pid_t>(pid)};
}

// A live writer holds its lock from a moment after creating the file until
// it has renamed it; only in that moment is the lock of a live writer's
// file free.
constexpr std::time_t creation_moment = 2;

// The writer's lock is on one byte far past any file's end, where it meets
// no lock a database library takes on the file it writes.
struct flock writer_lock(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = off_t{1} << 62;
    lock.l_len = 1;
    return lock;
}

bool writer_is_gone(const std::string& path, pid_t pid) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    unique_file file(fd, path);
    struct stat st {};
    if (fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    struct flock probe = writer_lock(F_RDLCK);
    if (fcntl(file.fd(), F_OFD_GETLK, &probe) != 0 || probe.l_type != F_UNLCK) return false;
    return std::time(nullptr) - st.st_ctime >= creation_moment;
}

// Removes DIR/STEM.PID.tmp files of dead writers whose stem is `stem`, or
// any dated name of `dated_prefix` when one is given; each one named.
void remove_leftovers_in(const std::string& dir, std::string_view stem, std::string_view dated_prefix,
                         const sayer& say) {
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) return;
    std::vector<std::pair<std::string, pid_t>> leftovers;
    while (const dirent* entry = readdir(listing)) {
        auto temporary = as_temporary_name(entry->d_name);
        if (!temporary || temporary->pid == getpid()) continue;
        const bool ours = dated_prefix.empty() ? temporary->stem == stem
                                               : as_dated_name(temporary->stem, dated_prefix).has_value();
        if (ours) leftovers.emplace_back(joined(dir, entry->d_name), temporary->pid);
    }
    closedir(listing);
    for (const auto& [path, pid] : leftovers) {
        if (!writer_is_gone(path, pid)) continue;
        if (unlink(path.c_str()) == 0) {
            say("removed " + path + ", left behind by a writer that was stopped");
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------

std::string directory_part(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_part(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> register_directory_reason(const std::string& dir) {
    struct stat here {};
    struct stat there {};
    if (stat(".", &here) == 0 && stat(dir.c_str(), &there) == 0 && same_file(here, there)) {
        return "is this register's directory";
    }
    if (entry_exists(joined(dir, records_file_name))) return "holds a register (its filename)";
    if (entry_exists(joined(dir, settings_file_name))) return "holds a register's login (login.conf)";
    if (entry_exists(joined(dir, identity_file_name))) return "holds a register's identity (identity)";
    if (held_by_a_session(dir)) return "is held by a session of prisoner-record";
    return std::nullopt;
}

std::optional<failure> refused_destination(const std::string& path, const destination_rules& rules) {
    const std::string shown = shown_safely(path);
    const std::string dir = directory_part(path);
    const std::string name = name_part(path);
    struct stat entry {};
    const bool exists = lstat(path.c_str(), &entry) == 0;
    if (exists && S_ISDIR(entry.st_mode)) {
        if (rules.kind == destination_kind::backup) {
            return shown + " is a directory; backup --into " + shown + " writes a dated copy into it";
        }
        return shown + " is a directory";
    }
    if (exists) {
        if (auto what = not_a_regular_file(path, entry)) {
            return shown + " is " + *what + "; " + what_is_written(rules.kind) +
                   " is written only as a regular file, so nothing was written";
        }
    }
    if (rules.kind == destination_kind::backup) {
        if (name == records_file_name) {
            return shown + " is a register's records file; a backup never writes onto a register "
                           "(restore puts a backup back)";
        }
        if (auto reason = register_directory_reason(dir)) {
            return "the directory of " + shown + " " + *reason +
                   "; a backup never goes into a register directory (backup --into backups keeps "
                   "dated copies in a directory of their own)";
        }
    } else if (rules.kind == destination_kind::export_file && is_register_own_name(name) &&
               register_directory_reason(dir)) {
        return shown + " is one of the register directory's own files; " + what_is_written(rules.kind) +
               " goes to another file";
    }
    if (exists && !rules.replace) {
        if (!rules.dated_prefix.empty()) return shown + " already exists";
        return shown + " already exists; --force replaces it";
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------

void remove_dead_leftovers(const std::string& path, const destination_rules& rules, const sayer& say) {
    remove_leftovers_in(directory_part(path), name_part(path), rules.dated_prefix, say);
}

result<unique_file> hold_writer_lock(const unique_file& temp) {
    struct flock lock = writer_lock(F_WRLCK);
    const int holder = fcntl(temp.fd(), F_DUPFD_CLOEXEC, 0);
    unique_file held(holder, temp.name());
    if (holder < 0 || fcntl(holder, F_OFD_SETLK, &lock) != 0) return failure(io_error{temp.name(), "lock", errno});
    return held;
}

// ---------------------------------------------------------------------------
// Dated names

namespace {

// The highest suffix a dated name of the stamp has in `dir`, also one
// being written (its temporary name); 0 when none has the stamp.
unsigned highest_suffix(const std::string& dir, std::string_view prefix, std::string_view stamp) {
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) return 0;
    unsigned highest = 0;
    while (const dirent* entry = readdir(listing)) {
        std::string_view name = entry->d_name;
        if (auto temporary = as_temporary_name(name)) name = temporary->stem;
        auto dated = as_dated_name(name, prefix);
        if (dated && dated->stamp == stamp) highest = std::max(highest, dated->suffix);
    }
    closedir(listing);
    return highest;
}

}  // namespace

std::string free_dated_name(const std::string& dir, std::string_view prefix, std::time_t when) {
    const std::string stamp = utc_stamp(when);
    const std::string base = std::string(prefix) + stamp;
    // After the highest suffix of the stamp, never in a gap: a name freed
    // by a rotation, taken again, would sort before the copies made
    // before it.
    auto named = [&](unsigned suffix) { return joined(dir, suffix == 1 ? base : base + "-" + std::to_string(suffix)); };
    unsigned suffix = highest_suffix(dir, prefix, stamp) + 1;
    while (entry_exists(named(suffix))) ++suffix;
    return named(suffix);
}

void remove_oldest_dated(const std::string& dir, std::string_view prefix, unsigned keep, std::string_view spared,
                         std::string_view what, const sayer& say) {
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) {
        say("cannot list " + dir + " to remove old " + std::string(what) + "s: " + std::strerror(errno));
        return;
    }
    // The file just made is one of those kept, whatever the clock said
    // when the others were made.
    std::vector<dated_file> files;
    unsigned others_kept = keep;
    while (const dirent* entry = readdir(listing)) {
        auto dated = as_dated_name(entry->d_name, prefix);
        struct stat st {};
        if (!dated || lstat(joined(dir, entry->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (dated->name == spared) {
            others_kept = keep > 0 ? keep - 1 : 0;
        } else {
            files.push_back(*dated);
        }
    }
    closedir(listing);
    std::sort(files.begin(), files.end());
    const std::string newest = "the newest " + std::to_string(keep);
    for (std::size_t i = 0; i + others_kept < files.size(); ++i) {
        const std::string path = joined(dir, files[i].name);
        if (unlink(path.c_str()) == 0) {
            say("removed " + path + ", older than " + newest);
        } else {
            say("cannot remove the old " + std::string(what) + " " + path + ": " + std::strerror(errno));
        }
    }
}
