/*
 * Stores and finds copies of a register snapshot in the sync directory, one file per table, site
 * and token. Making a copy readies the directory, fills a temporary file from the snapshot and
 * starts flushing it on a thread. Nothing stands under the copy's final name until keep() joins
 * that thread and commits the file; only then are older copies of the same table and site cleared
 * away. One of those becomes the spare, which the next copy tries to reuse before it creates a new
 * file.
 */
#include "sent_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "command.hpp"

namespace {

// The closing dot keeps one site's files apart from those of a longer name: "t-west." does not
// match "t-west2.TOKEN".
std::string prefix_of(std::string_view table, std::string_view site) {
    return std::string(table) + "-" + std::string(site) + ".";
}

// The old copy a new one is written over (new_sent_copy::make).
constexpr const char* spare_name = "spare";

std::string in_sync_directory(std::string_view name) { return std::string(sync_directory_name) + "/" + std::string(name); }

// The sync directory, made when absent; refused when something else
// stands at its name (a link is never followed).
// The directory, when made here, is made durable in the register
// directory before a copy goes into it.
std::optional<failure> ensure_sync_directory() {
    bool made = false;
    if (auto failed = make_directory(sync_directory_name, 0700, made)) {
        // Only a failure to make the directory gets this fuller name; one that comes after it was
        // made keeps the file it already reports.
        if (!made) failed->file = std::string(sync_directory_name) + " in " + register_directory();
        return failure(*failed);
    }
    struct stat st {};
    if (lstat(sync_directory_name, &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return std::string(sync_directory_name) + " in " + register_directory() +
           " is not a directory; it is where sync keeps what it sent";
}

// A copy's temporary name, "TOKEN.PID.tmp", whose process is gone.
bool left_by_a_dead_sync(std::string_view rest) {
    if (!rest.ends_with(".tmp") || rest.size() < 34 || !is_copy_token(rest.substr(0, 32)) || rest[32] != '.') {
        return false;
    }
    // For PID 4711 the rest is 32 + 1 + 4 + 4 = 41 bytes, so 41 - 33 - 4 leaves the 4 digits.
    const std::string_view digits = rest.substr(33, rest.size() - 33 - 4);
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return false;
    // Signal 0 only tests for the process. EPERM means it lives under another user, so its file is
    // left alone.
    return kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

bool is_copy_token(std::string_view token) {
    if (token.size() != 32) return false;
    for (char c : token) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::optional<sent_records> find_sent_copy(std::string_view table, std::string_view site, std::string_view token) {
    // Checked before the path is built: 32 lowercase hex digits can hold no slash, so the name
    // stays inside the sync directory.
    if (!is_copy_token(token)) return std::nullopt;
    const std::string path = in_sync_directory(prefix_of(table, site) + std::string(token));
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    sent_records copy{unique_file(fd, path), 0};
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    copy.size = st.st_size;
    return copy;
}

result<new_sent_copy> new_sent_copy::make(const register_snapshot& snapshot, const std::string& table,
                                          const std::string& site, const std::string& token) {
    if (auto failed = ensure_sync_directory()) return *failed;
    const std::string prefix = prefix_of(table, site);
    const std::string target = in_sync_directory(prefix + token);
    const std::string temp = durable_replacement::temp_name_for(target);
    io_error error;
    auto file = [&] {
        auto reused = durable_replacement::reuse(target, temp, in_sync_directory(prefix + spare_name), 0600);
        return reused ? std::move(reused) : durable_replacement::create_unnamed(target, temp, 0600, error);
    }();
    if (!file) return failure(error);
    // Counted in whole records, so a partly written record at the end is not copied.
    const off_t size = static_cast<off_t>(snapshot.whole_records() * record_size);
    if (auto failed = file->copy_from(snapshot.file(), 0, size)) return failure(*failed);
    return new_sent_copy(std::move(*file), prefix, token, size);
}

new_sent_copy::new_sent_copy(durable_replacement file, std::string prefix, std::string token, off_t size)
    : file_(std::move(file)), prefix_(std::move(prefix)), token_(std::move(token)), size_(size) {
    flusher_ = std::thread([fd = file_.file().fd()] { fsync(fd); });
}

// Destroying a thread that is still joinable ends the program, so a copy dropped without keep()
// waits here as well.
new_sent_copy::~new_sent_copy() { wait_for_flush(); }

void new_sent_copy::wait_for_flush() {
    if (flusher_.joinable()) flusher_.join();
}

std::optional<failure> new_sent_copy::keep() {
    wait_for_flush();
    const std::string target = in_sync_directory(prefix_ + token_);
    // A file made without a name must get its temporary one before commit().
    if (!file_.named()) {
        if (auto failed = file_.name(durable_replacement::temp_name_for(target), 0600)) return failure(*failed);
    }
    if (auto failed = file_.commit()) return failure(*failed);
    // Comes after the commit, so that a failure up to there leaves the previous copies in place.
    remove_others();
    return std::nullopt;
}

void new_sent_copy::remove_others() const {
    struct directory_closer {
        void operator()(DIR* dir) const { closedir(dir); }
    };
    std::unique_ptr<DIR, directory_closer> dir(opendir(sync_directory_name));
    if (!dir) return;
    // The copy before becomes the spare the next copy is written over.
    bool spare_kept = false;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(prefix_)) continue;
        const std::string_view rest = name.substr(prefix_.size());
        // The spare is neither a token nor a temporary name, so it is passed over here too.
        if (rest == token_ || !(is_copy_token(rest) || left_by_a_dead_sync(rest))) continue;
        const std::string path = in_sync_directory(name);
        // Of two older copies, the first one read replaces the spare and the second is deleted; a
        // copy that cannot be renamed is deleted as well.
        if (!spare_kept && is_copy_token(rest)) {
            spare_kept = sys.rename(path.c_str(), in_sync_directory(prefix_ + spare_name).c_str()) == 0;
            if (spare_kept) continue;
        }
        sys.unlink(path.c_str());
    }
}
