// What sync last sent for a site of a table, kept in the register
// directory: sync/TABLE-SITE.TOKEN, a copy of the register's whole records
// as they were sent, named after the token they were sent with. The
// server's TABLE_sites holds that token for the site for as long as the
// site's rows are the ones sent (site_table.hpp), so a sync asks the server
// for the token and opens the copy of that name: none (the first sync, an
// export --site since, a commit whose outcome was never known, a copy
// removed by hand) and it reads the rows back instead. The token also
// holds the copy's digest, and the site's row its count of records: a copy
// that does not match both (changed, emptied or replaced since) is not
// trusted either. The copy and the server can disagree only where someone
// else changed the rows.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.hpp"
#include "sites/site_table.hpp"
#include "storage.hpp"

inline constexpr const char* sync_directory_name = "sync";

// Whether a text is a token as sync makes them (site_table.hpp's
// new_token: 32 hexadecimal digits).
bool is_copy_token(std::string_view token);

struct sent_records {
    unique_file file;
    off_t size = 0;
    std::string path;  // as messages name it
};

// The copy sent with `token`, open for reading; none when there is none.
// Anything but a regular file at its name (a directory, a FIFO, a link)
// is refused: it was not made by sync, and is never opened in a way that
// could wait.
result<std::optional<sent_records>> find_sent_copy(std::string_view table, std::string_view site,
                                                   std::string_view token);

// The token sent with a sync: the copy's, its digest, then the encoding
// its text was converted from ("" for none), so that a sync with another
// --encoding finds no copy of its own and compares the rows instead.
std::string sent_token(const std::string& copy_token, std::uint64_t digest, const std::string& encoding);

// The copy named by the token the server keeps for the site (`sent`, its
// transaction), when it was sent with this encoding and is as it was sent:
// the records the site's row counts, the digest the token holds. A copy
// that is not is said to `say` in one line, and there is none: the rows
// are read back instead. Something at the copy's name that is no copy
// refuses the sync.
result<std::optional<sent_records>> copy_named_by(const site_transaction& sent, std::string_view site,
                                                  const std::string& encoding, const sayer& say);

// The digest of a copy's bytes (xxHash's XXH3), which the site's row
// keeps with the token so that a copy changed since is not trusted.
struct copy_digest_result {
    std::uint64_t digest = 0;
    std::optional<io_error> error;
};
copy_digest_result copy_digest(int fd, const std::string& name, off_t size);

// A new copy of the snapshot's whole records, in the sync directory (made
// when absent, mode 0700), with no name until it is kept. It is written
// over the site's spare, the copy before the last one, when there is one:
// a new file's blocks allocated and an old one's freed (and its pages
// dropped from the cache) would cost as much as the rest of a small sync. It is flushed to
// the disk in the background while the rows go to the server, so that
// keeping it has little left to wait for.
class new_sent_copy {
public:
    new_sent_copy(new_sent_copy&&) noexcept = default;
    new_sent_copy& operator=(new_sent_copy&&) = delete;
    ~new_sent_copy();

    static result<new_sent_copy> make(const register_snapshot& snapshot, const std::string& table,
                                      const std::string& site, const std::string& token);

    const unique_file& file() const { return file_.file(); }
    off_t size() const { return size_; }
    // Its digest, worked out in the background from its making on.
    result<std::uint64_t> digest();

    // Named after its token, made durable and put in place; the copy
    // before it becomes the site's spare, and its other copies, and those
    // a killed sync left, are removed.
    std::optional<failure> keep();

private:
    new_sent_copy(durable_replacement file, std::string prefix, std::string token, off_t size);
    void remove_others() const;
    void wait_for_flush();

    durable_replacement file_;
    std::string prefix_;  // "TABLE-SITE."
    std::string token_;
    off_t size_;
    std::thread flusher_;  // fsync of the file; its error is found again by keep()'s
    std::future<copy_digest_result> digest_;
};
