/*
 * Keeps a site's last sent records on disk under a random token, and finds them again by it.
 * copy_named_by splits the token kept by the server, has find_sent_copy open the file and
 * copy_digest read it, and hands the copy over only when token and size both match. For a new
 * sync, new_sent_copy::make copies the snapshot and starts a digest and a flush in the background,
 * both on the file's descriptor. digest() then gives what sent_token needs, and keep() gives the
 * file its final name before older copies are touched.
 */
#include "sites/sent_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/register_files.hpp"
#include "base/register_identity.hpp"
#include "text.hpp"

// XXH3 inlined from xxHash's header, as for the records' digests.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

// The closing dot keeps sites apart when one name begins another: "t-a." is no prefix of
// "t-ab.TOKEN".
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
        // When nothing was made, the failure is given the directory's name; a failure after the
        // making keeps the file name it came with.
        if (!made) failed->file = std::string(sync_directory_name) + " in " + register_directory();
        return failure(*failed);
    }
    struct stat st {};
    // lstat and not stat, so that a link to a directory is refused too.
    if (lstat(sync_directory_name, &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return std::string(sync_directory_name) + " in " + register_directory() +
           " is not a directory; it is where sync keeps what it sent";
}

// Why something at a name of the sync directory is no copy of sync's (a
// directory, a FIFO, a link...): the sentence refusing the sync before
// anything is sent. None for a regular file or nothing at all.
std::optional<failure> not_a_copy(const std::string& path, mode_t mode = 0) {
    struct stat st {};
    // Mode 0 means the caller has no mode yet and the name is looked up here. A failed lstat
    // counts as nothing there, which leaves the error to whatever opens the name next.
    if (mode == 0) {
        if (lstat(path.c_str(), &st) != 0) return std::nullopt;
        mode = st.st_mode;
    }
    if (S_ISREG(mode)) return std::nullopt;
    return shown_safely(path) + " in " + register_directory() + " is " + std::string(file_kind(mode)) +
           ", not a copy sync made; nothing was sent (once it is removed, the next sync reads the site's rows back)";
}

// A copy's temporary name, "TOKEN.PID.tmp", whose process is gone.
bool left_by_a_dead_sync(std::string_view rest) {
    if (!rest.ends_with(".tmp") || rest.size() < 34 || !is_copy_token(rest.substr(0, 32)) || rest[32] != '.') {
        return false;
    }
    // The digits start after the 32 of the token and its dot, and stop before ".tmp":
    // TOKEN.4711.tmp has 41 characters, so 4 are taken from position 33. For TOKEN.tmp the length
    // wraps round and the text is "tmp", which the number parse rejects.
    const std::string_view digits = rest.substr(33, rest.size() - 33 - 4);
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return false;
    // Signal 0 only asks whether the process exists. ESRCH alone means it is gone; EPERM means it
    // lives under another user, and its file must stay. A pid of 0 or less would ask about process
    // groups, hence the check before.
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// The temporary copies of the site's syncs that were stopped before they
// kept them, removed: files, and a directory of such a name when it is
// empty (a spare that was a directory once became one).
void remove_dead_syncs_leftovers(const std::string& prefix) {
    // Names are collected first and removed after closedir, so the directory does not change while
    // it is being read.
    std::vector<std::string> leftovers;
    if (DIR* dir = opendir(sync_directory_name)) {
        while (const dirent* entry = readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name.starts_with(prefix) && left_by_a_dead_sync(name.substr(prefix.size()))) {
                leftovers.push_back(in_sync_directory(name));
            }
        }
        closedir(dir);
    }
    for (const std::string& path : leftovers) {
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            rmdir(path.c_str());
        } else {
            sys.unlink(path.c_str());
        }
    }
}

}  // namespace

bool is_copy_token(std::string_view token) { return is_random_name(token); }

result<std::optional<sent_records>> find_sent_copy(std::string_view table, std::string_view site,
                                                   std::string_view token) {
    // The token becomes part of a path, so text of any other form, an empty one included, is
    // answered with none before a file is looked at.
    if (!is_copy_token(token)) return std::optional<sent_records>{};
    const std::string path = in_sync_directory(prefix_of(table, site) + std::string(token));
    if (auto refused = not_a_copy(path)) return *refused;
    // The name may have changed since the check above: O_NOFOLLOW fails on a link, O_NONBLOCK
    // keeps a FIFO from holding up the open, and the fstat below judges the file really opened.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return std::optional<sent_records>{};
    if (fd < 0) return failure(io_error{path, "open", errno});
    sent_records copy{unique_file(fd, path), 0, path};
    struct stat st {};
    if (fstat(fd, &st) != 0) return failure(io_error{path, "stat", errno});
    if (!S_ISREG(st.st_mode)) return *not_a_copy(path, st.st_mode);
    copy.size = st.st_size;
    return std::optional<sent_records>(std::move(copy));
}

std::string sent_token(const std::string& copy_token, std::uint64_t digest, const std::string& encoding) {
    // Sixteen digits, padded with zeros, and the terminator. Digest 255 without an encoding gives
    // "TOKEN 00000000000000ff", 49 characters with no space at the end.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
    return copy_token + " " + hex + (encoding.empty() ? "" : " " + encoding);
}

result<std::optional<sent_records>> copy_named_by(const site_transaction& sent, std::string_view site,
                                                  const std::string& encoding, const sayer& say) {
    // "COPY DIGEST[ ENCODING]"
    const std::string_view token = sent.sent_token();
    // A missing space counts as the end of the token. With a 32-digit copy token, a 16-digit
    // digest and LATIN1, first is 32, second is 49 and the encoding starts at 50; without an
    // encoding, second is the token's size.
    const std::size_t first = std::min(token.find(' '), token.size());
    const std::size_t second = std::min(token.find(' ', first + 1), token.size());
    const std::string_view sent_encoding = second < token.size() ? token.substr(second + 1) : std::string_view();
    if (sent_encoding != encoding) return std::optional<sent_records>{};
    const std::string copy_token(token.substr(0, first));
    auto found = find_sent_copy(sent.table(), site, copy_token);
    if (!found || !*found) return found;
    sent_records& copy = **found;
    const copy_digest_result digest = copy_digest(copy.file.fd(), copy.path, copy.size);
    if (digest.error) return failure(*digest.error);
    // The token is built again from the digest just computed and compared whole, so the digest in
    // it never has to be parsed.
    const bool as_sent = token == sent_token(copy_token, digest.digest, encoding) &&
                         static_cast<std::uint64_t>(copy.size) == sent.sent_records() * record_size;
    if (as_sent) return found;
    say(copy.path + " does not match what the last sync sent (its digest or its count of records differs); the "
        "site's rows are read back instead");
    return std::optional<sent_records>{};
}

copy_digest_result copy_digest(int fd, const std::string& name, off_t size) {
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    constexpr std::size_t piece = std::size_t{1} << 20;
    std::unique_ptr<char[]> buffer(new char[piece]);
    for (off_t at = 0; at < size;) {
        // pread leaves the descriptor's offset alone, so this can run in the background while
        // others use the file. Bytes beyond size are not read.
        const ssize_t n = sys.pread(fd, buffer.get(), static_cast<std::size_t>(std::min<off_t>(piece, size - at)), at);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 means the file ends before size; it is reported as ENODATA, not digested
        // short.
        if (n <= 0) return {0, io_error{name, "read", n < 0 ? errno : ENODATA}};
        XXH3_64bits_update(&state, buffer.get(), static_cast<std::size_t>(n));
        at += n;
    }
    return {XXH3_64bits_digest(&state), std::nullopt};
}

result<new_sent_copy> new_sent_copy::make(const register_snapshot& snapshot, const std::string& table,
                                          const std::string& site, const std::string& token) {
    if (auto failed = ensure_sync_directory()) return *failed;
    const std::string prefix = prefix_of(table, site);
    remove_dead_syncs_leftovers(prefix);
    const std::string target = in_sync_directory(prefix + token);
    const std::string temp = durable_replacement::temp_name_for(target);
    const std::string spare = in_sync_directory(prefix + spare_name);
    if (auto refused = not_a_copy(spare)) return *refused;
    io_error error;
    auto file = [&] {
        // A spare that cannot be reused is no failure: a new file without a name is made instead,
        // and only that attempt fills in error.
        auto reused = durable_replacement::reuse(target, temp, spare, 0600);
        return reused ? std::move(reused) : durable_replacement::create_unnamed(target, temp, 0600, error);
    }();
    if (!file) return failure(error);
    const off_t size = static_cast<off_t>(snapshot.whole_records() * record_size);
    if (auto failed = file->copy_from(snapshot.file(), 0, size)) return failure(*failed);
    return new_sent_copy(std::move(*file), prefix, token, size);
}

new_sent_copy::new_sent_copy(durable_replacement file, std::string prefix, std::string token, off_t size)
    : file_(std::move(file)), prefix_(std::move(prefix)), token_(std::move(token)), size_(size) {
    const int fd = file_.file().fd();
    // Started once make has written all the bytes. Both tasks capture the descriptor and copies of
    // values, never this, because the object is moved out of make while they run.
    digest_ = std::async(std::launch::async, [fd, name = file_.file().name(), size] { return copy_digest(fd, name, size); });
    flusher_ = std::thread([fd] { fsync(fd); });
}

result<std::uint64_t> new_sent_copy::digest() {
    // get() empties the future, so digest() may be called only once for a copy.
    const copy_digest_result found = digest_.get();
    if (found.error) return failure(*found.error);
    return found.digest;
}

new_sent_copy::~new_sent_copy() {
    // Both tasks use the descriptor, so they must end before file_ goes; a thread still joinable
    // when destroyed would also end the program.
    if (digest_.valid()) digest_.wait();
    wait_for_flush();
}

void new_sent_copy::wait_for_flush() {
    if (flusher_.joinable()) flusher_.join();
}

std::optional<failure> new_sent_copy::keep() {
    wait_for_flush();
    const std::string target = in_sync_directory(prefix_ + token_);
    if (!file_.named()) {
        if (auto failed = file_.name(durable_replacement::temp_name_for(target), 0600)) return failure(*failed);
    }
    // A failed commit returns before remove_others, so the earlier copies are still there.
    if (auto failed = file_.commit()) return failure(*failed);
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
        // Passes over the copy just kept, and also the spare and temporary names, which are no
        // tokens.
        if (rest == token_ || !is_copy_token(rest)) continue;
        const std::string path = in_sync_directory(name);
        if (not_a_copy(path)) continue;  // not sync's, and refused when named
        if (!spare_kept) {
            // The first old copy that can be renamed replaces the spare, the rest are unlinked:
            // with A and B left from before and C just kept, A becomes the spare and B goes, if
            // readdir gives A first. A copy whose rename fails is unlinked, and the next one is
            // tried.
            spare_kept = sys.rename(path.c_str(), in_sync_directory(prefix_ + spare_name).c_str()) == 0;
            if (spare_kept) continue;
        }
        sys.unlink(path.c_str());
    }
}
