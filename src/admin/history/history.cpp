#include "history/history.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/destination.hpp"
#include "base/output.hpp"
#include "base/progress.hpp"
#include "base/register_files.hpp"
#include "compare/record_digests.hpp"
#include "text.hpp"

namespace {

// PRAGMA application_id: "PRH1" (a prisoner register's history, form 1).
constexpr std::int64_t application_id = 0x50524831;
// PRAGMA user_version: the form of the tables below. Form 1 had no
// author of a step, form 2 no digest beside each image, form 3 no table
// `register`; the watcher brings such a history to this form, and until
// then its images are read unchecked (and, of form 1, its steps without
// authors). A history that names no register is tied to the first that
// opens it (history::claim), which brings it to this form too. Form 4 had
// no tables of a first step kept apart (below): such a history is given
// them, empty, and its first step stays in `images`.
constexpr std::int64_t form = 5;
constexpr std::int64_t form_naming_its_register = 4;

// How long a statement waits for another connection's lock.
constexpr int busy_wait_ms = 10000;

constexpr const char* schema = R"(
CREATE TABLE steps (
    step INTEGER PRIMARY KEY,
    time INTEGER NOT NULL,
    kind TEXT NOT NULL,
    records INTEGER NOT NULL,
    author_kind TEXT,
    author BLOB
);
CREATE TABLE images (
    image INTEGER PRIMARY KEY,
    place INTEGER NOT NULL,
    born INTEGER NOT NULL,
    died INTEGER,
    pri_id BLOB NOT NULL,
    bytes BLOB,
    digest INTEGER
);
CREATE TABLE changes (
    step INTEGER NOT NULL,
    seq INTEGER NOT NULL,
    kind TEXT NOT NULL,
    pri_id BLOB NOT NULL,
    occurrence INTEGER NOT NULL,
    old_record INTEGER NOT NULL,
    new_record INTEGER NOT NULL,
    old_image INTEGER,
    new_image INTEGER,
    PRIMARY KEY (step, seq)
) WITHOUT ROWID;
CREATE TABLE register (
    identity TEXT NOT NULL
);
)";

// What a history of an earlier form lacks, added in the watcher's one
// transaction of conversion: the author columns of form 2 (the steps of
// form 1 keep no author: unknown), the digests of form 3 (each image's,
// worked out from its bytes).
constexpr const char* authors_added = R"(
ALTER TABLE steps ADD COLUMN author_kind TEXT;
ALTER TABLE steps ADD COLUMN author BLOB;
)";
constexpr const char* digests_added = R"(
ALTER TABLE images ADD COLUMN digest INTEGER;
UPDATE images SET digest = record_digest(bytes);
)";
// The table naming the history's register, empty until it is tied.
constexpr const char* register_added = R"(
CREATE TABLE IF NOT EXISTS register (identity TEXT NOT NULL);
)";

// A new history's pages: the first step writes the whole register, which
// large pages take in some times fewer writes; a history of an earlier
// form keeps the pages it has.
constexpr int page_size = 65536;
// The first step's images, as many a row (a run of the register's scan);
// its IDs' entries, as many a row.
constexpr std::uint64_t first_chunk_records = record_scanner::run_records;
constexpr std::uint64_t first_id_chunk_entries = 4096;

// The first step of a history, kept apart from `images`: the whole register
// as its watcher first found it, image k its k-th record. Its images are
// written in large pieces, a few statements for the whole register: a row
// per image, with its ID, places and indexes, would make the history much
// larger than the register and its first step much longer than a copy of
// it. An image of the first step has a row in `images` only once it dies
// or moves (then with no bytes of its own there); until then it lives, its
// place is k * spacing, and it is found by its ID through `first_ids`.
//
//   first_step    (records, spacing, chunk_records, id_chunk_entries)
//   first_images  (chunk, bytes, digests): images chunk * chunk_records + 1
//                 on, back to back, and the digest of each (eight bytes,
//                 little-endian) as the watcher stores it beside an image
//   first_ids     (chunk, first_id, entries): every image's ID (ten bytes,
//                 zeros after the text) and number (four bytes,
//                 little-endian), sorted, id_chunk_entries a row; first_id
//                 the row's first ID
constexpr const char* first_step_schema = R"(
CREATE TABLE IF NOT EXISTS first_step (
    records INTEGER NOT NULL,
    spacing INTEGER NOT NULL,
    chunk_records INTEGER NOT NULL,
    id_chunk_entries INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS first_images (
    chunk INTEGER PRIMARY KEY,
    bytes BLOB NOT NULL,
    digests BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS first_ids (
    chunk INTEGER PRIMARY KEY,
    first_id BLOB NOT NULL,
    entries BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS first_ids_by_id ON first_ids (first_id);
)";

// The indexes, made once the first step's images and changes are in (one
// sort each, where the rows put into them one by one would cost far
// more), in the first step's own transaction.
constexpr const char* indexes = R"(
CREATE INDEX IF NOT EXISTS images_in_place ON images (place);
CREATE INDEX IF NOT EXISTS images_by_id ON images (pri_id, place);
CREATE INDEX IF NOT EXISTS changes_by_id ON changes (pri_id, step);
)";

constexpr std::string_view step_kind_names[] = {"first", "change", "missed"};
constexpr std::string_view change_kind_names[] = {"added", "removed", "changed", "moved"};

std::optional<step_kind> step_kind_named(std::string_view name) {
    for (std::size_t i = 0; i < std::size(step_kind_names); ++i) {
        if (step_kind_names[i] == name) return static_cast<step_kind>(i);
    }
    return std::nullopt;
}

std::optional<change_kind> change_kind_named(std::string_view name) {
    for (std::size_t i = 0; i < std::size(change_kind_names); ++i) {
        if (change_kind_names[i] == name) return static_cast<change_kind>(i);
    }
    return std::nullopt;
}

// What the first bytes of an SQLite database file are.
constexpr std::string_view sqlite_header("SQLite format 3\0", 16);
// Where the database header keeps PRAGMA user_version and
// application_id (big-endian).
constexpr std::size_t user_version_at = 60;
constexpr std::size_t application_id_at = 68;

enum class file_state { absent, empty, history, other_database, other };

// What a look at the file's header found: its state, and for a history
// its form.
struct file_seen {
    file_state state;
    std::int64_t form = 0;
};

std::int64_t big_endian(const unsigned char* bytes) {
    std::int64_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | bytes[i];
    return value;
}

// Opens an existing file of the register directory for reading, never
// through a link and never waiting (a FIFO would hold the open); anything
// but a regular file is refused by what it is.
result<unique_file> open_regular(const std::string& path) {
    unique_file file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), path);
    if (!file && errno == ELOOP) return failure(path + " is a symbolic link, not a history (a link there is never followed); it is left as it is");
    if (!file) return failure(io_error{path, "open", errno});
    struct stat st {};
    if (fstat(file.fd(), &st) != 0) return failure(io_error{path, "stat", errno});
    if (!S_ISREG(st.st_mode)) return failure(path + " is " + std::string(file_kind(st.st_mode)) + ", not a history; it is left as it is");
    return file;
}

// What lies at `path`, read from its header without SQLite (which would
// take any file for a database to be, and would write to it). A history's
// application ID and form are in its file's header from its first
// transaction on.
result<file_seen> look_at(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return file_seen{file_state::absent};
        return failure(io_error{path, "stat", errno});
    }
    auto file = open_regular(path);
    if (!file) return file.why();
    if (fstat(file->fd(), &st) != 0) return failure(io_error{path, "stat", errno});
    if (st.st_size == 0) return file_seen{file_state::empty};
    unsigned char header[100] = {};
    const ssize_t n = pread(file->fd(), header, sizeof header, 0);
    if (n < 0) return failure(io_error{path, "read", errno});
    switch (database_kind_of(std::string_view(reinterpret_cast<const char*>(header), static_cast<std::size_t>(n)))) {
        case database_kind::none: return file_seen{file_state::other};
        case database_kind::other: return file_seen{file_state::other_database};
        case database_kind::history: break;
    }
    return file_seen{file_state::history, big_endian(header + user_version_at)};
}

// Names the register in the transaction under way, unless one named it
// already (of two claiming at once, the first stays).
std::optional<failure> name_register(sqlite_db& db, const std::string& identity) {
    auto insert = db.prepare("INSERT INTO register (identity) SELECT ?1 WHERE NOT EXISTS (SELECT 1 FROM register)");
    if (!insert) return insert.why();
    insert->bind_text(1, identity);
    if (insert->step() != SQLITE_DONE) return db.problem("write it");
    return std::nullopt;
}

// Whether closing the connection folds the write-ahead log into the file:
// a reader, or a watcher that has not yet seen the file is a history,
// never writes it.
void checkpoints_on_close(sqlite_db& db, bool folds) {
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, folds ? 0 : 1, nullptr);
}

failure not_a_history(const std::string& path, std::string_view why) {
    return path + " is not a history of a register (" + std::string(why) + "); it is left as it is";
}

// What the file's header says of it, as a failure for anything but a
// history of ours of a form this program reads. An empty file is none:
// the watcher makes a new history under another name and gives it its
// name only once it is one.
std::optional<failure> refused_state(const std::string& path, const file_seen& seen) {
    switch (seen.state) {
        case file_state::empty:
            return path + " is an empty file, not a history; it is left as it is (where there is no file, the "
                          "watcher starts a new history)";
        case file_state::other:
            return not_a_history(path, "not an SQLite database");
        case file_state::other_database:
            return not_a_history(path, "another program's SQLite database");
        case file_state::history:
            if (seen.form > form) return path + " is a history of a newer form than this program reads";
            return std::nullopt;
        case file_state::absent:
            break;
    }
    return std::nullopt;
}

// The form of the open database, when it is a history of a form this
// program reads.
result<std::int64_t> history_form(sqlite_db& db) {
    auto version = db.single_integer("PRAGMA user_version");
    if (!version) return version.why();
    if (*version > form) return failure(db.path() + " is a history of a newer form than this program reads");
    auto tables = db.single_integer(
        "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('steps', 'images', 'changes')");
    if (!tables) return tables.why();
    if (*tables != 3) {
        return failure(db.path() + " is damaged (tables of the history are missing); it is left as it is");
    }
    return *version;
}

std::optional<failure> check_is_whole(sqlite_db& db) {
    auto check = db.prepare("PRAGMA quick_check(1)");
    if (!check) return check.why();
    if (check->step() != SQLITE_ROW) return db.problem("check it");
    const std::string_view verdict = check->text(0);
    if (verdict == "ok") return std::nullopt;
    return db.path() + " is damaged (SQLite's check: " + std::string(verdict) + "); it is left as it is";
}

// The file as an SQLite URI, for the flags only a URI can give.
std::string uri_of(const std::string& path) {
    std::string uri = "file:";
    for (char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            static constexpr char digits[] = "0123456789ABCDEF";
            uri += '%';
            uri += digits[static_cast<unsigned char>(c) >> 4];
            uri += digits[c & 0x0F];
        } else {
            uri += c;
        }
    }
    return uri;
}

// The history looked at by SQLite read-only and as a file that does not
// change (the watcher's lock keeps every other writer out): no log and no
// shared memory file is made beside a file that may yet be refused.
std::optional<failure> check_before_writing(const std::string& path) {
    auto db = sqlite_db::open(uri_of(path) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                              path);
    if (!db) return db.why();
    if (auto form_seen = history_form(*db); !form_seen) return form_seen.why();
    return check_is_whole(*db);
}

// The watcher's lock: an flock on the file for as long as it records,
// apart from the record locks SQLite itself takes on the file. `busy` is
// the failure when a watcher holds it.
result<unique_file> take_watcher_lock(const std::string& path, const std::string& busy) {
    auto file = open_regular(path);
    if (!file) return file.why();
    if (flock(file->fd(), LOCK_EX | LOCK_NB) == 0) return file;
    if (errno == EWOULDBLOCK) return failure(busy);
    return failure(io_error{path, "lock", errno});
}

// A new history where there is none: made as every file of the tool's
// own is (output.hpp: under a temporary name beside it, locked by its
// writer so that one left by a watcher that was killed goes with the
// next), its tables written and made durable, then given the name only
// if it is still free. So the name never holds a history in part, and a
// power cut leaves a whole new history or none. A history made meanwhile
// by another watcher is looked at instead.
std::optional<failure> create_history(const std::string& path, const std::string& identity, const sayer& say) {
    auto made = output_file::create(path, {destination_kind::history, false, {}}, say);
    if (!made) return made.why();
    {
        auto db = sqlite_db::open(made->temp_path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        if (!db) return db.why();
        // No journal: until it has its name, the file is nobody's history.
        const std::string create = "PRAGMA page_size = " + std::to_string(page_size) +
                                   "; PRAGMA journal_mode = OFF; PRAGMA synchronous = FULL; BEGIN; " +
                                   std::string(schema) + first_step_schema +
                                   "PRAGMA application_id = " + std::to_string(application_id) +
                                   "; PRAGMA user_version = " + std::to_string(form) + ";";
        auto failed = db->exec(create);
        if (!failed) failed = name_register(*db, identity);
        if (!failed) failed = db->exec("COMMIT");
        if (failed) return failed;
    }
    struct stat st {};
    if (auto failed = made->commit(); failed && lstat(path.c_str(), &st) != 0) return failed;
    return std::nullopt;
}

const rcrd* image_of(std::string_view bytes) {
    return bytes.size() == record_size ? reinterpret_cast<const rcrd*>(bytes.data()) : nullptr;
}

// The columns of an image as its readers take them, from its bytes on,
// of the images table or of `alias` in a join; forms 1 and 2 have no
// digest.
std::string image_columns(std::int64_t form_read, std::string_view alias = "") {
    const std::string of = alias.empty() ? "" : std::string(alias) + ".";
    return of + "bytes, " + (form_read >= 3 ? of + "digest" : "NULL") + ", " + of + "pri_id, " + of + "born";
}

// What is wrong with an image as stored (its bytes against the digest
// stored with it, its ID against its row's), in a few words; nothing when
// it is as it was recorded.
std::optional<std::string> image_mismatch(const rcrd& image, const sqlite_statement& row, int column) {
    if (!row.is_null(column + 1) && static_cast<std::uint64_t>(row.integer(column + 1)) != record_digest(image)) {
        return "does not match the digest stored with it";
    }
    const std::string_view id = stored_id(image);
    if (id != row.blob(column + 2)) {
        return "holds the ID \"" + shown_safely(id) + "\" where its row says \"" + shown_safely(row.blob(column + 2)) +
               "\"";
    }
    return std::nullopt;
}

failure damaged_image(const std::string& path, const std::string& what, const sqlite_statement& row, int column,
                      const std::string& wrong) {
    return path + " is damaged: " + what + " (stored by step " + std::to_string(row.integer(column + 3)) + ") " +
           wrong;
}

// SQL's record_digest(bytes): the digest of an image, as the watcher
// stores it beside the image; NULL for bytes that are no whole record.
void digest_of_image(sqlite3_context* context, int, sqlite3_value** values) {
    const void* bytes = sqlite3_value_blob(values[0]);
    if (bytes == nullptr || sqlite3_value_bytes(values[0]) != static_cast<int>(record_size)) {
        sqlite3_result_null(context);
        return;
    }
    sqlite3_result_int64(context,
                         static_cast<sqlite3_int64>(record_digest(*static_cast<const rcrd*>(bytes))));
}

}  // namespace

database_kind database_kind_of(std::string_view first_bytes) {
    if (first_bytes.size() < 100 || !first_bytes.starts_with(sqlite_header)) return database_kind::none;
    const auto* header = reinterpret_cast<const unsigned char*>(first_bytes.data());
    return big_endian(header + application_id_at) == application_id ? database_kind::history : database_kind::other;
}

std::string_view step_kind_name(step_kind kind) { return step_kind_names[static_cast<int>(kind)]; }

// ---------------------------------------------------------------------------

namespace {

constexpr std::size_t first_id_width = sizeof(rcrd::pri_id);
constexpr std::size_t id_entry_size = first_id_width + 4;

// An ID as the entries of first_ids hold it: its text, zeros after it.
std::array<char, first_id_width> padded_id(std::string_view id) {
    std::array<char, first_id_width> padded{};
    std::memcpy(padded.data(), id.data(), std::min(id.size(), first_id_width));
    return padded;
}

std::int64_t entry_image(const char* entry) {
    std::uint32_t image = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        image |= std::uint32_t{static_cast<unsigned char>(entry[first_id_width + i])} << (8 * i);
    }
    return image;
}

// The digest kept for image `image` of the first step: its record's
// digest, as the watcher keeps it, mixed with its number, so that an image
// put in another's place does not match either.
std::uint64_t tied_to_image(std::uint64_t digest, std::int64_t image) {
    return digest ^ (static_cast<std::uint64_t>(image) * 0x9E3779B97F4A7C15ULL);
}
std::uint64_t first_step_digest(const rcrd& r, std::int64_t image) { return tied_to_image(record_digest(r), image); }

std::uint64_t digest_at(std::string_view digests, std::size_t index) {
    std::uint64_t digest = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        digest |= std::uint64_t{static_cast<unsigned char>(digests[index * 8 + i])} << (8 * i);
    }
    return digest;
}

}  // namespace

struct history::connection {
    sqlite_db db;
    unique_file watcher_lock;  // when recording
    std::int64_t form = 0;     // of the tables as they are
    // Whether its steps name their authors: not in a history of form 1,
    // read as it is.
    bool has_authors() const { return form >= 2; }
    // The statements the watcher runs at every step, prepared once.
    sqlite_statement add_step, add_image, retire, move_image, add_change, between, before, last_place;
    // Statements prepared when first needed, by a reader or the watcher
    // (prepare_once), and kept for the next call.
    sqlite_statement has_row, materialize, first_id_start, first_id_rows;

    // The first step kept apart (first_step): none in a history of an
    // earlier form.
    std::uint64_t first_records = 0;
    std::int64_t first_spacing = 0;
    std::uint64_t chunk_records = first_chunk_records;
    // The number the next image takes: images of the first step have theirs.
    std::int64_t next_image = 1;
    // The watcher's journal: a rollback journal until the first step is in.
    bool write_ahead = true;

    explicit connection(sqlite_db opened) : db(std::move(opened)) {}

    // `held` prepared from `sql`, unless it is already.
    std::optional<failure> prepare_once(sqlite_statement& held, std::string_view sql) {
        if (held) return std::nullopt;
        auto prepared = db.prepare(sql);
        if (!prepared) return prepared.why();
        held = std::move(*prepared);
        return std::nullopt;
    }

    std::optional<failure> prepare_for_recording() {
        struct {
            sqlite_statement& statement;
            std::string sql;
        } statements[] = {
            {add_step,
             "INSERT INTO steps (step, time, kind, records, author_kind, author) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"},
            {add_image,
             "INSERT INTO images (image, place, born, pri_id, bytes, digest) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"},
            {retire, "UPDATE images SET died = ?2 WHERE image = ?1"},
            {move_image, "UPDATE images SET place = ?2 WHERE image = ?1"},
            {add_change,
             "INSERT INTO changes (step, seq, kind, pri_id, occurrence, old_record, new_record, old_image, "
             "new_image) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"},
            {between,
             "SELECT image, place, " + image_columns(form) +
                 " FROM images WHERE place BETWEEN ?1 AND ?2 AND died IS NULL ORDER BY place"},
            {before, "SELECT count(*) FROM images WHERE pri_id = ?1 AND place < ?2 AND died IS NULL"},
            {last_place, "SELECT max(place) FROM images WHERE pri_id = ?1 AND died IS NULL"},
        };
        for (auto& [statement, sql] : statements) {
            auto prepared = db.prepare(sql);
            if (!prepared) return prepared.why();
            statement = std::move(*prepared);
        }
        return std::nullopt;
    }

    // A history of an earlier form brought to this one in one
    // transaction: every step kept as it was.
    std::optional<failure> bring_to_this_form() {
        if (form >= this_form()) return std::nullopt;
        if (sqlite3_create_function(db.handle(), "record_digest", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    digest_of_image, nullptr, nullptr) != SQLITE_OK) {
            return db.problem("convert it");
        }
        const std::string conversion = "BEGIN IMMEDIATE; " + std::string(form < 2 ? authors_added : "") +
                                       std::string(form < 3 ? digests_added : "") + register_added +
                                       first_step_schema +
                                       "PRAGMA user_version = " + std::to_string(this_form()) + "; COMMIT;";
        if (auto failed = db.exec(conversion)) {
            (void)db.exec("ROLLBACK");
            return failed;
        }
        form = this_form();
        return std::nullopt;
    }

    static constexpr std::int64_t this_form() { return ::form; }

    // The write-ahead log from now on, once the first step is in; tried
    // again at the next step should a reader hold the file meanwhile.
    void take_write_ahead_log() {
        if (!write_ahead) write_ahead = !db.exec("PRAGMA journal_mode = WAL");
    }

    // What first_step says, when the table is there (not in a history of an
    // earlier form), and the next image's number.
    std::optional<failure> load_first_step() {
        first_records = 0;
        auto tables = db.single_integer("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'first_step'");
        if (!tables) return tables.why();
        if (*tables == 1) {
            auto row = db.prepare("SELECT records, spacing, chunk_records, id_chunk_entries FROM first_step");
            if (!row) return row.why();
            if (row->step() == SQLITE_ROW) {
                first_records = static_cast<std::uint64_t>(row->integer(0));
                first_spacing = row->integer(1);
                chunk_records = static_cast<std::uint64_t>(row->integer(2));
                if (first_spacing <= 0 || chunk_records == 0 || row->integer(3) == 0) {
                    return failure(db.path() + " is damaged (its first step's form)");
                }
            }
        }
        auto last = db.single_integer("SELECT coalesce(max(image), 0) FROM images");
        if (!last) return last.why();
        next_image = std::max<std::int64_t>(*last, static_cast<std::int64_t>(first_records)) + 1;
        return std::nullopt;
    }

    bool in_first_step(std::int64_t image) const {
        return image >= 1 && static_cast<std::uint64_t>(image) <= first_records;
    }
    std::int64_t first_place(std::int64_t image) const { return image * first_spacing; }

    // How a read names the n-th image it meets (from 1), for a failure.
    using image_naming = std::function<std::string(std::int64_t image, std::uint64_t n)>;

    std::string damaged_first_image(std::int64_t image, const image_naming& what = nullptr, std::uint64_t n = 0) const {
        return db.path() + " is damaged: " + (what ? what(image, n) : "image " + std::to_string(image)) +
               " (stored by step 1) does not match the digest stored with it";
    }

    // Image `image` of the first step, checked against its digest.
    result<rcrd> first_image(std::int64_t image) {
        const auto index = static_cast<std::uint64_t>(image - 1);
        const auto row = static_cast<sqlite3_int64>(index / chunk_records);
        const auto within = static_cast<int>(index % chunk_records);
        rcrd r{};
        unsigned char digest[8] = {};
        for (auto [column, into, size, at] : {std::tuple{"bytes", static_cast<void*>(&r), static_cast<int>(record_size),
                                                         within * static_cast<int>(record_size)},
                                              std::tuple{"digests", static_cast<void*>(digest), 8, within * 8}}) {
            sqlite3_blob* blob = nullptr;
            int read = sqlite3_blob_open(db.handle(), "main", "first_images", column, row, 0, &blob);
            if (read == SQLITE_OK) read = sqlite3_blob_read(blob, into, size, at);
            sqlite3_blob_close(blob);
            if (read != SQLITE_OK) return failure(db.path() + " is damaged (an image of its first step is missing)");
        }
        if (digest_at({reinterpret_cast<const char*>(digest), 8}, 0) != first_step_digest(r, image)) {
            return failure(damaged_first_image(image));
        }
        return r;
    }

    // The numbers of the first step's images of the ID, in order.
    result<std::vector<std::int64_t>> first_images_of(std::string_view id) {
        std::vector<std::int64_t> found;
        if (first_records == 0 || id.size() > first_id_width) return found;
        const auto key = padded_id(id);
        if (auto failed = prepare_once(first_id_start, "SELECT coalesce((SELECT chunk FROM first_ids WHERE first_id "
                                                       "< ?1 ORDER BY first_id DESC LIMIT 1), 0)")) {
            return *failed;
        }
        if (auto failed =
                prepare_once(first_id_rows, "SELECT entries FROM first_ids WHERE chunk >= ?1 ORDER BY chunk")) {
            return *failed;
        }
        first_id_start.bind_blob(1, key.data(), key.size());
        const int stepped = first_id_start.step();
        const std::int64_t start = first_id_start.integer(0);
        first_id_start.reset();
        if (stepped != SQLITE_ROW) return db.problem("read it");
        first_id_rows.bind(1, start);
        bool past = false;
        auto failed = db.each_row(first_id_rows, [&] {
            const std::string_view entries = first_id_rows.blob(0);
            for (std::size_t at = 0; at + id_entry_size <= entries.size(); at += id_entry_size) {
                const int order = std::memcmp(entries.data() + at, key.data(), first_id_width);
                if (order < 0) continue;
                if (order > 0) {
                    past = true;
                    break;
                }
                found.push_back(entry_image(entries.data() + at));
            }
            return !past;
        });
        if (failed) return *failed;
        return found;
    }

    // Whether an image of the first step has a row of its own in `images`
    // (it died or moved).
    result<bool> has_own_row(std::int64_t image) {
        if (auto failed = prepare_once(has_row, "SELECT count(*) FROM images WHERE image = ?1")) return *failed;
        has_row.bind(1, image);
        const int stepped = has_row.step();
        const bool found = has_row.integer(0) > 0;
        has_row.reset();
        if (stepped != SQLITE_ROW) return db.problem("read it");
        return found;
    }

    // The first step's images of the ID that live with no row of their
    // own.
    result<std::vector<std::int64_t>> living_first_images_of(std::string_view id) {
        auto all = first_images_of(id);
        if (!all) return all;
        std::vector<std::int64_t> living;
        for (std::int64_t image : *all) {
            auto own = has_own_row(image);
            if (!own) return own.why();
            if (!*own) living.push_back(image);
        }
        return living;
    }

    // The numbers from `first` to `last` of the first step's images that
    // have a row of their own, in order.
    result<std::vector<std::int64_t>> rows_of_first_images(std::int64_t first, std::int64_t last) {
        std::vector<std::int64_t> rows;
        auto statement = db.prepare("SELECT image FROM images WHERE image BETWEEN ?1 AND ?2 ORDER BY image");
        if (!statement) return statement.why();
        statement->bind(1, first).bind(2, last);
        auto failed = db.each_row(*statement, [&] {
            rows.push_back(statement->integer(0));
            return true;
        });
        if (failed) return *failed;
        return rows;
    }

    // Gives an image of the first step a row of its own, dead since `died`
    // (0: living) at `place`: no bytes (they stay in first_images, checked
    // by their digest there), or, `with_bytes`, its bytes and digest.
    // `known` is the image when the caller has read it already.
    std::optional<failure> give_row(std::int64_t image, std::int64_t place, std::int64_t died,
                                    const rcrd* known = nullptr, bool with_bytes = false) {
        rcrd read{};
        if (!known) {
            auto r = first_image(image);
            if (!r) return r.why();
            read = *r;
        }
        const rcrd& r = known ? *known : read;
        const std::string_view id = stored_id(r);
        if (auto failed = prepare_once(materialize, "INSERT INTO images (image, place, born, died, pri_id, bytes, "
                                                    "digest) VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6)")) {
            return failed;
        }
        materialize.bind(1, image).bind(2, place);
        if (died != 0) {
            materialize.bind(3, died);
        } else {
            materialize.bind_null(3);
        }
        materialize.bind_blob(4, id.data(), id.size());
        if (with_bytes) {
            materialize.bind_blob(5, &r, record_size).bind(6, static_cast<std::int64_t>(record_digest(r)));
        } else {
            materialize.bind_null(5).bind_null(6);
        }
        return run(materialize, "write it");
    }

    // Every image of the first step without a row gets one, in the
    // transaction in hand; with `with_bytes`, its bytes and digest too, and
    // the rows that have none (it died or moved) theirs, so that the first
    // step's pieces can go.
    std::optional<failure> give_first_images_rows(bool with_bytes) {
        if (first_records == 0) return std::nullopt;
        if (with_bytes) {
            auto rows = db.prepare("SELECT image FROM images WHERE bytes IS NULL ORDER BY image");
            if (!rows) return rows.why();
            std::vector<std::int64_t> without;
            auto failed = db.each_row(*rows, [&] {
                without.push_back(rows->integer(0));
                return true;
            });
            if (failed) return failed;
            auto fill = db.prepare("UPDATE images SET bytes = ?2, digest = ?3 WHERE image = ?1");
            if (!fill) return fill.why();
            for (std::int64_t image : without) {
                if (!in_first_step(image)) return failure(db.path() + " is damaged (an image without its record)");
                auto r = first_image(image);
                if (!r) return r.why();
                fill->bind(1, image).bind_blob(2, &*r, record_size).bind(3, static_cast<std::int64_t>(record_digest(*r)));
                if (auto unwritten = run(*fill, "write it")) return unwritten;
            }
        }
        auto none = db.prepare("SELECT image, place, bytes, NULL, NULL, NULL FROM images WHERE 0");
        if (!none) return none.why();
        std::optional<failure> unwritten;
        merge plain(*this, 1, static_cast<std::int64_t>(first_records));
        auto failed = plain.run(*none, [&](std::int64_t image, std::int64_t place, const rcrd& r) {
            if (!unwritten) unwritten = give_row(image, place, 0, &r, with_bytes);
        });
        return failed ? failed : unwritten;
    }

    // The first step's images from `first` to `last` (numbers from 1) that
    // have no row of their own, in order, merged by place with the rows of
    // a statement that returns image, place and the image columns
    // (image_columns: bytes NULL for an image of the first step), ordered
    // by place: every image checked and visited as visit(image, place,
    // record).
    class merge {
    public:
        merge(connection& c, std::int64_t first, std::int64_t last) : c_(c), next_(first), last_(last) {}

        // Only these images of the first step (an ID's), in order.
        void only(std::vector<std::int64_t> images) { only_ = std::move(images); }
        // How a failure names the n-th image met.
        void named(image_naming what) { what_ = std::move(what); }

        template <typename Visit>
        std::optional<failure> run(sqlite_statement& rows, Visit visit) {
            if (!only_ && next_ <= last_) {
                auto own = c_.rows_of_first_images(next_, last_);
                if (!own) return own.why();
                own_rows_ = std::move(*own);
            }
            std::optional<failure> wrong;
            auto failed = c_.db.each_row(rows, [&] {
                const std::int64_t place = rows.integer(1);
                wrong = first_images_before(place, visit);
                if (wrong) return false;
                const std::int64_t image = rows.integer(0);
                ++n_;
                if (rows.is_null(2)) {
                    auto r = c_.in_first_step(image) ? c_.first_image(image) : result<rcrd>(failure(not_whole()));
                    if (!r) {
                        wrong = c_.in_first_step(image) ? failure(c_.damaged_first_image(image, what_, n_)) : r.why();
                        return false;
                    }
                    visit(image, place, *r);
                    return true;
                }
                const rcrd* r = image_of(rows.blob(2));
                if (!r) {
                    wrong = failure(not_whole());
                    return false;
                }
                if (auto mismatch = image_mismatch(*r, rows, 2)) {
                    const std::string what = what_ ? what_(image, n_) : "image " + std::to_string(image);
                    wrong = damaged_image(c_.db.path(), what, rows, 2, *mismatch);
                    return false;
                }
                visit(image, place, *r);
                return true;
            });
            if (failed) return failed;
            if (wrong) return wrong;
            return first_images_before(INT64_MAX, visit);
        }

    private:
        std::string not_whole() const { return c_.db.path() + " is damaged (an image that is not a whole record)"; }

        // Visits the first step's images without a row whose places come
        // before `place`.
        template <typename Visit>
        std::optional<failure> first_images_before(std::int64_t place, Visit visit) {
            if (only_) {
                while (at_ < only_->size() && c_.first_place((*only_)[at_]) < place) {
                    const std::int64_t image = (*only_)[at_++];
                    ++n_;
                    auto r = c_.first_image(image);
                    if (!r) return failure(c_.damaged_first_image(image, what_, n_));
                    visit(image, c_.first_place(image), *r);
                }
                return std::nullopt;
            }
            while (next_ <= last_ && c_.first_place(next_) < place) {
                if (auto failed = fetch_chunk_of(next_)) return failed;
                const std::int64_t image = next_++;
                while (own_ < own_rows_.size() && own_rows_[own_] < image) ++own_;
                if (own_ < own_rows_.size() && own_rows_[own_] == image) continue;
                const auto within = static_cast<std::size_t>(static_cast<std::uint64_t>(image - 1) % c_.chunk_records);
                if ((within + 1) * record_size > chunk_.size() || (within + 1) * 8 > digests_.size()) {
                    return failure(not_whole());
                }
                const auto& r = *reinterpret_cast<const rcrd*>(chunk_.data() + within * record_size);
                if (digest_at(digests_, within) != first_step_digest(r, image)) {
                    return failure(c_.damaged_first_image(image, what_, n_ + 1));
                }
                ++n_;
                visit(image, c_.first_place(image), r);
            }
            return std::nullopt;
        }

        std::optional<failure> fetch_chunk_of(std::int64_t image) {
            const auto chunk = static_cast<std::int64_t>(static_cast<std::uint64_t>(image - 1) / c_.chunk_records);
            if (chunk == chunk_number_) return std::nullopt;
            if (!chunks_) {
                auto statement =
                    c_.db.prepare("SELECT chunk, bytes, digests FROM first_images WHERE chunk >= ?1 ORDER BY chunk");
                if (!statement) return statement.why();
                statement->bind(1, chunk);
                chunks_.emplace(std::move(*statement));
            }
            while (chunk_number_ < chunk) {
                if (chunks_->step() != SQLITE_ROW) return failure(missing());
                chunk_number_ = chunks_->integer(0);
                const std::string_view bytes = chunks_->blob(1);
                const std::string_view digests = chunks_->blob(2);
                chunk_.assign(bytes.begin(), bytes.end());
                digests_.assign(digests.begin(), digests.end());
            }
            if (chunk_number_ != chunk) return failure(missing());
            return std::nullopt;
        }
        std::string missing() const { return c_.db.path() + " is damaged (a part of its first step is missing)"; }

        connection& c_;
        std::int64_t next_;
        std::int64_t last_;
        std::optional<std::vector<std::int64_t>> only_;
        image_naming what_;
        std::uint64_t n_ = 0;  // images met so far
        std::size_t at_ = 0;
        std::vector<std::int64_t> own_rows_;
        std::size_t own_ = 0;
        std::optional<sqlite_statement> chunks_;
        std::int64_t chunk_number_ = -1;
        std::string chunk_;
        std::string digests_;
    };

    // Runs a statement that returns no row (then resets it).
    std::optional<failure> run(sqlite_statement& statement, std::string_view what) {
        const int stepped = statement.step();
        statement.reset();
        if (stepped == SQLITE_DONE) return std::nullopt;
        return db.problem(what);
    }
};

history::history(std::unique_ptr<connection> held) : held_(std::move(held)) {}
history::history(history&&) noexcept = default;
history::~history() = default;

const std::string& history::path() const { return held_->db.path(); }

bool history::writable() const { return sqlite3_db_readonly(held_->db.handle(), "main") == 0; }

result<std::optional<std::string>> history::owner() {
    if (held_->form < form_naming_its_register) return std::optional<std::string>{};
    auto statement = held_->db.prepare("SELECT identity FROM register LIMIT 1");
    if (!statement) return statement.why();
    const int stepped = statement->step();
    if (stepped == SQLITE_DONE) return std::optional<std::string>{};
    if (stepped != SQLITE_ROW) return held_->db.problem("read it");
    return std::optional<std::string>(std::string(statement->text(0)));
}

std::optional<failure> history::claim(const std::string& identity) {
    // An earlier form first, in a transaction of its own.
    if (auto failed = held_->bring_to_this_form()) return failed;
    auto failed = held_->db.exec("BEGIN IMMEDIATE");
    if (!failed) failed = name_register(held_->db, identity);
    if (!failed) failed = held_->db.exec("COMMIT");
    if (failed) {
        (void)held_->db.exec("ROLLBACK");
        return failed;
    }
    // What it now holds goes into the file itself when it is closed.
    checkpoints_on_close(held_->db, true);
    return std::nullopt;
}

namespace {

// A history that is there to be read or changed: refused when absent,
// empty, or anything but a history of ours.
std::optional<failure> refused_existing(const std::string& path) {
    auto seen = look_at(path);
    if (!seen) return seen.why();
    if (seen->state == file_state::absent) {
        return failure("there is no history " + path + " (prisoner-record-admin watch records one)");
    }
    return refused_state(path, *seen);
}

}  // namespace

result<history> history::open_for_reading(const std::string& path) {
    if (auto refused = refused_existing(path)) return *refused;
    // Read-write where it may, so that after a watcher's crash any reader
    // can bring SQLite's write-ahead log back in order; a reader writes no
    // step.
    const int mode = access(path.c_str(), W_OK) == 0 ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    auto db = sqlite_db::open(path, mode | SQLITE_OPEN_NOMUTEX);
    if (!db) return db.why();
    sqlite3_busy_timeout(db->handle(), busy_wait_ms);
    checkpoints_on_close(*db, false);
    auto held_form = history_form(*db);
    if (!held_form) return held_form.why();
    auto held = std::make_unique<connection>(std::move(*db));
    held->form = *held_form;
    if (auto failed = held->load_first_step()) return *failed;
    return history(std::move(held));
}

result<history> history::open_for_recording(const std::string& path, const std::string& identity,
                                            const sayer& say) {
    auto seen = look_at(path);
    if (!seen) return seen.why();
    if (seen->state == file_state::absent) {
        if (auto failed = create_history(path, identity, say)) return *failed;
        seen = look_at(path);
        if (!seen) return seen.why();
    }
    if (auto refused = refused_state(path, *seen)) return *refused;
    auto lock = take_watcher_lock(path, "another watcher is recording into " + path);
    if (!lock) return lock.why();
    // Looked at again under the lock, which no other watcher holds now.
    seen = look_at(path);
    if (!seen) return seen.why();
    if (auto refused = refused_state(path, *seen)) return *refused;
    if (auto wrong = check_before_writing(path)) return *wrong;
    auto db = sqlite_db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!db) return db.why();
    sqlite3_busy_timeout(db->handle(), busy_wait_ms);
    auto held_form = history_form(*db);
    if (!held_form) return held_form.why();
    auto steps = db->single_integer("SELECT count(*) FROM steps");
    if (!steps) return steps.why();
    // Each step durable once committed; a page cache of 16 MiB; its log
    // folded into the file when the watcher stops. Until the first step is
    // in, a rollback journal: into an empty file it holds next to nothing,
    // where the write-ahead log would take the whole first step and then
    // write it again into the file.
    const std::string journal = *steps == 0 ? "DELETE" : "WAL";
    if (auto failed = db->exec("PRAGMA journal_mode = " + journal +
                               "; PRAGMA synchronous = FULL; PRAGMA cache_size = -16384")) {
        return *failed;
    }
    checkpoints_on_close(*db, true);
    auto held = std::make_unique<connection>(std::move(*db));
    held->watcher_lock = std::move(*lock);
    held->form = *held_form;
    held->write_ahead = *steps > 0;
    if (auto failed = held->bring_to_this_form()) return *failed;
    if (auto failed = held->prepare_for_recording()) return *failed;
    if (auto failed = held->load_first_step()) return *failed;
    return history(std::move(held));
}

result<history> history::open_for_pruning(const std::string& path) {
    if (auto refused = refused_existing(path)) return *refused;
    auto lock = take_watcher_lock(path, "a watcher is recording into " + path +
                                            "; stop it while the history is pruned (started again, it records "
                                            "what changed meanwhile)");
    if (!lock) return lock.why();
    if (auto wrong = check_before_writing(path)) return *wrong;
    auto db = sqlite_db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!db) return db.why();
    sqlite3_busy_timeout(db->handle(), busy_wait_ms);
    checkpoints_on_close(*db, false);
    auto held_form = history_form(*db);
    if (!held_form) return held_form.why();
    if (auto failed = db->exec("PRAGMA synchronous = FULL")) return *failed;
    checkpoints_on_close(*db, true);
    auto held = std::make_unique<connection>(std::move(*db));
    held->watcher_lock = std::move(*lock);
    held->form = *held_form;
    if (auto failed = held->load_first_step()) return *failed;
    return history(std::move(held));
}

// ---------------------------------------------------------------------------
// Reading

namespace {

result<history_step> step_of(const sqlite_db& db, const sqlite_statement& row) {
    const auto kind = step_kind_named(row.text(2));
    if (!kind) return failure(db.path() + " is damaged (a step of an unknown kind)");
    history_step step{static_cast<std::uint64_t>(row.integer(0)), row.integer(1), *kind,
                      static_cast<std::uint64_t>(row.integer(3)), std::nullopt};
    if (!row.is_null(4)) {
        const auto who = author_kind_named(row.text(4));
        if (!who) return failure(db.path() + " is damaged (a step's author of an unknown kind)");
        step.author = change_author{*who, std::string(row.blob(5))};
    }
    return step;
}

// The author's columns of a step; in a history of form 1, which has none,
// no author.
std::string_view author_kind_column(bool has_authors) { return has_authors ? "author_kind" : "NULL"; }
std::string_view author_column(bool has_authors) { return has_authors ? "author" : "NULL"; }

std::string step_columns(bool has_authors) {
    return "SELECT step, time, kind, records, " + std::string(author_kind_column(has_authors)) + ", " +
           std::string(author_column(has_authors)) + " FROM steps ";
}

// The condition a step's author meets for the filter, its values bound as
// ?4 (the kind) and ?5 (the name).
std::string author_condition(const author_filter& by, bool has_authors) {
    const std::string kind(author_kind_column(has_authors));
    const std::string name(author_column(has_authors));
    if (by.unknown) return " AND " + kind + " IS NULL";
    if (by.who) return " AND " + kind + " = ?4 AND " + name + " = ?5";
    return " AND " + kind + " IS NOT NULL AND " + name + " = ?5";
}

// Every spelling of the ID that differs from it only in the case of its
// ASCII letters, itself first: an ID holds at most nine bytes, so at most
// 512 of them (a longer one is no stored ID, and is only itself).
std::vector<std::string> case_variants(std::string_view id) {
    std::vector<std::string> variants{std::string(id)};
    if (id.size() > id_width) return variants;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter) continue;
        const std::size_t had = variants.size();
        for (std::size_t v = 0; v < had; ++v) {
            variants.push_back(variants[v]);
            variants.back()[i] = static_cast<char>(c ^ 0x20);
        }
    }
    return variants;
}

// "?N, ?N+1, ..." for the variants, and their binding from parameter N.
std::string placeholders(int first, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += (i > 0 ? ", ?" : "?") + std::to_string(first + static_cast<int>(i));
    return text;
}

void bind_variants(sqlite_statement& statement, int first, const std::vector<std::string>& variants) {
    for (std::size_t i = 0; i < variants.size(); ++i) {
        statement.bind_blob(first + static_cast<int>(i), variants[i].data(), variants[i].size());
    }
}

}  // namespace

std::optional<failure> history::each_step(const step_filter& filter,
                                          const std::function<bool(const history_step&)>& visit) {
    // The ID's spellings take the parameters after the author's (?4, ?5).
    const std::vector<std::string> variants = filter.id ? case_variants(*filter.id) : std::vector<std::string>{};
    std::string sql = step_columns(held_->has_authors()) + "WHERE time >= ?1 AND time < ?2";
    if (filter.id) {
        // The first step kept apart has no change rows: its images are its
        // changes.
        bool in_first_step = false;
        for (const std::string& variant : variants) {
            auto images = held_->first_images_of(variant);
            if (!images) return images.why();
            in_first_step = in_first_step || !images->empty();
        }
        sql += " AND (step IN (SELECT step FROM changes WHERE pri_id IN (" + placeholders(6, variants.size()) + "))";
        sql += in_first_step ? " OR step = 1)" : ")";
    }
    if (filter.by) sql += author_condition(*filter.by, held_->has_authors());
    sql += " ORDER BY step DESC";
    auto statement = held_->db.prepare(sql);
    if (!statement) return statement.why();
    statement->bind(1, filter.since).bind(2, filter.until);
    bind_variants(*statement, 6, variants);
    if (filter.by && filter.by->who) statement->bind_text(4, author_kind_word(*filter.by->who));
    if (filter.by && !filter.by->unknown) statement->bind_blob(5, filter.by->name.data(), filter.by->name.size());
    std::optional<failure> wrong;
    auto failed = held_->db.each_row(*statement, [&] {
        auto step = step_of(held_->db, *statement);
        if (!step) wrong = step.why();
        return step && visit(*step);
    });
    return failed ? failed : wrong;
}

std::optional<failure> history::each_change(const history_step& step, const std::optional<std::string>& id,
                                            const std::function<bool(const record_change&)>& visit) {
    const std::vector<std::string> variants = id ? case_variants(*id) : std::vector<std::string>{};
    if (step.number == 1 && held_->first_records > 0) return each_first_change(variants, visit);
    std::string sql =
        "SELECT c.kind, c.pri_id, c.occurrence, c.old_record, c.new_record, o.place, n.place, " +
        image_columns(held_->form, "o") + ", " + image_columns(held_->form, "n") + ", c.old_image, c.new_image" +
        " FROM changes c LEFT JOIN images o ON o.image = c.old_image LEFT JOIN images n ON n.image = c.new_image "
        "WHERE c.step = ?1";
    if (id) sql += " AND c.pri_id IN (" + placeholders(2, variants.size()) + ")";
    sql += " ORDER BY c.seq";
    auto statement = held_->db.prepare(sql);
    if (!statement) return statement.why();
    statement->bind(1, static_cast<std::int64_t>(step.number));
    bind_variants(*statement, 2, variants);
    std::optional<failure> wrong;
    rcrd old_first;
    rcrd new_first;
    bool first_damaged = false;
    // An image of the first step with a row of its own keeps its bytes in
    // the first step's pieces, checked there.
    auto image_at = [&](int at, int image_column, rcrd& first, bool& from_first) -> const rcrd* {
        const std::int64_t image = statement->integer(image_column);
        from_first = statement->is_null(at) && !statement->is_null(image_column) && held_->in_first_step(image);
        if (!from_first) return image_of(statement->blob(at));
        auto r = held_->first_image(image);
        if (!r) {
            wrong = r.why();
            first_damaged = true;
            return nullptr;
        }
        first = *r;
        return &first;
    };
    auto failed = held_->db.each_row(*statement, [&] {
        const auto kind = change_kind_named(statement->text(0));
        const std::string pri_id(statement->blob(1));
        constexpr int old_at = 7, new_at = 11;
        bool old_from_first = false, new_from_first = false;
        const rcrd* old_image = image_at(old_at, 15, old_first, old_from_first);
        const rcrd* new_image = image_at(new_at, 16, new_first, new_from_first);
        if (first_damaged) return false;
        const bool wants_old = kind && *kind != change_kind::added;
        const bool wants_new = kind && *kind != change_kind::removed;
        if (!kind || (wants_old && !old_image) || (wants_new && !new_image)) {
            wrong = failure(path() + " is damaged (a change of step " + std::to_string(step.number) +
                            " without its records)");
            return false;
        }
        for (auto [image, at, which, from_first] : {std::tuple{old_image, old_at, "before", old_from_first},
                                                    std::tuple{new_image, new_at, "after", new_from_first}}) {
            if (!image || from_first) continue;
            if (auto mismatch = image_mismatch(*image, *statement, at)) {
                wrong = damaged_image(path(),
                                      "the record of ID \"" + shown_safely(pri_id) + "\" " + which + " step " +
                                          std::to_string(step.number),
                                      *statement, at, *mismatch);
                return false;
            }
        }
        record_change change{*kind,
                             pri_id,
                             static_cast<std::uint32_t>(statement->integer(2)),
                             static_cast<std::uint64_t>(statement->integer(3)),
                             static_cast<std::uint64_t>(statement->integer(4)),
                             wants_old ? old_image : nullptr,
                             wants_new ? new_image : nullptr,
                             {}};
        if (old_image && new_image) {
            change.fields = differing_fields(*old_image, *new_image);
            change.moved = statement->integer(5) != statement->integer(6);
        }
        return visit(change);
    });
    return failed ? failed : wrong;
}

namespace {

// The one step a query of steps finds, if any.
result<std::optional<history_step>> one_step(sqlite_db& db, bool has_authors, const std::string& where,
                                             micro_time time) {
    auto statement = db.prepare(step_columns(has_authors) + where + " LIMIT 1");
    if (!statement) return statement.why();
    statement->bind(1, time);
    const int stepped = statement->step();
    if (stepped == SQLITE_DONE) return std::optional<history_step>{};
    if (stepped != SQLITE_ROW) return db.problem("read it");
    auto step = step_of(db, *statement);
    if (!step) return step.why();
    return std::optional<history_step>(*step);
}

}  // namespace

result<std::optional<history_step>> history::step_before(micro_time before) {
    return one_step(held_->db, held_->has_authors(), "WHERE time < ?1 ORDER BY step DESC", before);
}

result<std::optional<history_step>> history::first_step() {
    return one_step(held_->db, held_->has_authors(), "WHERE ?1 = ?1 ORDER BY step", 0);
}

result<std::optional<history_step>> history::last_step() { return step_before(INT64_MAX); }

std::optional<failure> history::each_record_at(const history_step& step, const std::optional<std::string>& id,
                                               const std::function<void(const rcrd&)>& visit) {
    std::string sql = "SELECT image, place, " + image_columns(held_->form) +
                      " FROM images WHERE born <= ?1 AND (died IS NULL OR died > ?1)";
    if (id) sql += " AND pri_id = ?2";
    auto statement = held_->db.prepare(sql + " ORDER BY place");
    if (!statement) return statement.why();
    statement->bind(1, static_cast<std::int64_t>(step.number));
    if (id) statement->bind_blob(2, id->data(), id->size());
    // The first step's images without a row of their own live at every step.
    connection::merge merge(*held_, 1, step.number >= 1 ? static_cast<std::int64_t>(held_->first_records) : 0);
    if (id) {
        auto living = held_->living_first_images_of(*id);
        if (!living) return living.why();
        merge.only(std::move(*living));
    }
    const std::string of_step = " of step " + std::to_string(step.number);
    merge.named([&](std::int64_t, std::uint64_t n) {
        return id ? "record " + std::to_string(n) + " of the ID \"" + shown_safely(*id) + "\"" + of_step
                  : "record " + std::to_string(n) + of_step;
    });
    return merge.run(*statement, [&](std::int64_t, std::int64_t, const rcrd& r) { visit(r); });
}

std::optional<failure> history::rebuild(const history_step& step, const unique_file& into) {
    constexpr std::size_t batch = 2048;
    std::vector<rcrd> records;
    records.reserve(batch);
    std::uint64_t written = 0;
    std::optional<io_error> unwritten;
    auto write_out = [&] {
        if (!unwritten) unwritten = write_all(into, records.data(), records.size() * record_size);
        written += records.size();
        records.clear();
    };
    auto failed = each_record_at(step, std::nullopt, [&](const rcrd& r) {
        records.push_back(r);
        if (records.size() == batch) {
            progress_count(batch);
            write_out();
        }
    });
    if (failed) return failed;
    write_out();
    if (unwritten) return failure(*unwritten);
    if (written != step.records) {
        return failure(path() + " is damaged (step " + std::to_string(step.number) + " left " +
                       std::to_string(step.records) + " records, its images are " + std::to_string(written) + ")");
    }
    return std::nullopt;
}

result<history::checked> history::check_everything(const std::function<void(std::string_view)>& problem) {
    checked found;
    auto said = [&](const std::string& line) {
        ++found.problems;
        problem(line);
    };
    auto integrity = held_->db.prepare("PRAGMA integrity_check(100)");
    if (!integrity) return integrity.why();
    auto failed = held_->db.each_row(*integrity, [&] {
        if (integrity->text(0) != "ok") said("SQLite's check: " + std::string(integrity->text(0)));
        return true;
    });
    if (failed) return *failed;
    auto images = held_->db.prepare("SELECT image, " + image_columns(held_->form) + " FROM images ORDER BY image");
    if (!images) return images.why();
    connection& c = *held_;
    std::uint64_t rows_of_first_images = 0;
    failed = held_->db.each_row(*images, [&] {
        const std::int64_t number = images->integer(0);
        if (images->is_null(1) && c.in_first_step(number)) {
            ++rows_of_first_images;  // its bytes are checked with the first step's
            return true;
        }
        if (c.in_first_step(number)) ++rows_of_first_images;
        ++found.images;
        const std::string what = "image " + std::to_string(number);
        const rcrd* image = image_of(images->blob(1));
        if (!image) {
            said(what + " is not a whole record");
        } else if (auto mismatch = image_mismatch(*image, *images, 1)) {
            said(what + " (stored by step " + std::to_string(images->integer(4)) + ") " + *mismatch);
        }
        return true;
    });
    if (failed) return *failed;
    // The first step's pieces: every image against its digest.
    if (c.first_records > 0) {
        auto chunks = c.db.prepare("SELECT chunk, bytes, digests FROM first_images ORDER BY chunk");
        if (!chunks) return chunks.why();
        std::uint64_t seen = 0;
        failed = c.db.each_row(*chunks, [&] {
            const std::string_view bytes = chunks->blob(1);
            const std::string_view digests = chunks->blob(2);
            const auto first = static_cast<std::uint64_t>(chunks->integer(0)) * c.chunk_records;
            for (std::size_t i = 0; (i + 1) * record_size <= bytes.size() && (i + 1) * 8 <= digests.size(); ++i) {
                ++seen;
                ++found.images;
                const auto& r = *reinterpret_cast<const rcrd*>(bytes.data() + i * record_size);
                if (digest_at(digests, i) != first_step_digest(r, static_cast<std::int64_t>(first + i + 1))) {
                    said("image " + std::to_string(first + i + 1) + " (stored by step 1) does not match the digest stored with it");
                }
            }
            return true;
        });
        if (failed) return *failed;
        if (seen != c.first_records) {
            said("the first step holds " + std::to_string(seen) + " images of " + std::to_string(c.first_records));
        }
    }
    // Images of the first step with no row of their own are born by it.
    const auto first_without_rows = static_cast<std::int64_t>(c.first_records - std::min(c.first_records, rows_of_first_images));
    // The records living at each step: those born by then less those dead
    // by then, summed step by step.
    auto counts = held_->db.prepare(
        "WITH b AS (SELECT born AS step, count(*) AS n FROM images GROUP BY born), "
        "d AS (SELECT died AS step, count(*) AS n FROM images WHERE died IS NOT NULL GROUP BY died) "
        "SELECT s.step, s.records, sum(coalesce(b.n, 0) - coalesce(d.n, 0)) OVER (ORDER BY s.step) "
        "FROM steps s LEFT JOIN b ON b.step = s.step LEFT JOIN d ON d.step = s.step ORDER BY s.step");
    if (!counts) return counts.why();
    failed = held_->db.each_row(*counts, [&] {
        ++found.steps;
        const std::int64_t living = counts->integer(2) + first_without_rows;
        if (counts->integer(1) != living) {
            said("step " + std::to_string(counts->integer(0)) + " left " + std::to_string(counts->integer(1)) +
                 " records, its images are " + std::to_string(living));
        }
        return true;
    });
    if (failed) return *failed;
    return found;
}

// ---------------------------------------------------------------------------
// Pruning

result<history::pruned> history::prune_before(const history_step& kept, micro_time start) {
    sqlite_db& db = held_->db;
    const std::string step = std::to_string(kept.number);
    if (auto failed = db.exec("BEGIN IMMEDIATE")) return *failed;
    struct rollback_unless_done {
        sqlite_db& db;
        bool done = false;
        ~rollback_unless_done() {
            if (!done) (void)db.exec("ROLLBACK");
        }
    } transaction{db};
    pruned removed;
    // A first step kept apart becomes rows like any other step's images
    // (bytes and digests), its pieces gone: the kept step is the first now.
    if (held_->first_records > 0) {
        if (auto failed = held_->give_first_images_rows(true)) return *failed;
        if (auto failed = db.exec("DELETE FROM first_images; DELETE FROM first_ids; DELETE FROM first_step")) {
            return *failed;
        }
        held_->first_records = 0;
    }
    // The states that died by the kept step are no register's from it on;
    // those living then are born in it.
    if (auto failed = db.exec("DELETE FROM images WHERE died IS NOT NULL AND died <= " + step)) return *failed;
    removed.images = static_cast<std::uint64_t>(sqlite3_changes64(db.handle()));
    if (auto failed = db.exec("UPDATE images SET born = " + step + " WHERE born < " + step)) return *failed;
    if (auto failed = db.exec("DELETE FROM changes WHERE step <= " + step)) return *failed;
    if (auto failed = db.exec("DELETE FROM steps WHERE step < " + step)) return *failed;
    removed.steps = static_cast<std::uint64_t>(sqlite3_changes64(db.handle()));
    // The register as it stood is no one's change: no author.
    const std::string no_author = held_->has_authors() ? ", author_kind = NULL, author = NULL" : "";
    auto renamed =
        db.prepare("UPDATE steps SET kind = 'first', time = max(time, ?1)" + no_author + " WHERE step = " + step);
    if (!renamed) return renamed.why();
    renamed->bind(1, start);
    if (auto failed = held_->run(*renamed, "write it")) return *failed;

    // The kept step's changes: every record of the register then, added,
    // in place order, each with its occurrence among its ID's.
    auto living = db.prepare(
        "SELECT image, pri_id, row_number() OVER (PARTITION BY pri_id ORDER BY place) FROM images WHERE born = " +
        step + " ORDER BY place");
    if (!living) return living.why();
    auto add = db.prepare(
        "INSERT INTO changes (step, seq, kind, pri_id, occurrence, old_record, new_record, old_image, new_image) "
        "VALUES (" + step + ", ?1, 'added', ?2, ?3, 0, ?1, NULL, ?4)");
    if (!add) return add.why();
    std::int64_t records = 0;
    std::optional<failure> unwritten;
    auto read = db.each_row(*living, [&] {
        const std::string_view id = living->blob(1);
        add->bind(1, ++records).bind_blob(2, id.data(), id.size()).bind(3, living->integer(2));
        add->bind(4, living->integer(0));
        unwritten = held_->run(*add, "write it");
        progress_count(1);
        return !unwritten;
    });
    if (read) return *read;
    if (unwritten) return *unwritten;
    if (static_cast<std::uint64_t>(records) != kept.records) {
        return failure(path() + " is damaged (step " + step + " left " + std::to_string(kept.records) +
                       " records, its images are " + std::to_string(records) + "); nothing was pruned");
    }
    transaction.done = true;
    if (auto failed = db.exec("COMMIT")) {
        (void)db.exec("ROLLBACK");
        return *failed;
    }
    return removed;
}

std::optional<failure> history::fold_log(bool compact) {
    sqlite_db& db = held_->db;
    if (compact) {
        if (auto failed = db.exec("VACUUM")) return failed;
    }
    auto folded = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!folded) return folded.why();
    if (folded->step() != SQLITE_ROW) return db.problem("fold its write-ahead log back");
    const bool busy = folded->integer(0) != 0;
    folded->reset();
    if (busy) return failure(path() + ": its write-ahead log could not be folded back while another program reads it");
    return std::nullopt;
}

result<bool> history::fold_log_in_passing() {
    // Folded and emptied, so that the log's pages are let go now rather
    // than at the close; with no wait for a reader (it is tried again).
    sqlite3* db = held_->db.handle();
    sqlite3_busy_timeout(db, 0);
    int in_log = 0, folded = 0;
    const int done = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &in_log, &folded);
    sqlite3_busy_timeout(db, busy_wait_ms);
    if (done == SQLITE_BUSY) return false;
    if (done != SQLITE_OK) return held_->db.problem("fold its write-ahead log back");
    return true;
}

// ---------------------------------------------------------------------------
// Recording


std::optional<failure> history::each_living_image(
    const std::function<void(std::int64_t, std::int64_t, const rcrd&)>& visit) {
    auto statement = held_->db.prepare("SELECT image, place, " + image_columns(held_->form) +
                                       " FROM images WHERE died IS NULL ORDER BY place");
    if (!statement) return statement.why();
    connection::merge merge(*held_, 1, static_cast<std::int64_t>(held_->first_records));
    return merge.run(*statement, visit);
}

std::optional<failure> history::each_living_image_between(
    std::int64_t from, std::int64_t to, const std::function<void(std::int64_t, std::int64_t, const rcrd&)>& visit) {
    held_->between.bind(1, from).bind(2, to);
    std::int64_t first = 1;
    std::int64_t last = 0;
    if (held_->first_records > 0 && to >= from) {
        const std::int64_t spacing = held_->first_spacing;
        first = std::max<std::int64_t>(1, from <= 0 ? 1 : (from + spacing - 1) / spacing);
        last = std::min(static_cast<std::int64_t>(held_->first_records), to / spacing);
    }
    connection::merge merge(*held_, first, last);
    return merge.run(held_->between, visit);
}

result<std::uint32_t> history::living_before(std::string_view id, std::int64_t place) {
    sqlite_statement& statement = held_->before;
    statement.bind_blob(1, id.data(), id.size()).bind(2, place);
    const int stepped = statement.step();
    auto count = static_cast<std::uint32_t>(statement.integer(0));
    statement.reset();
    if (stepped != SQLITE_ROW) return held_->db.problem("read it");
    auto first = held_->living_first_images_of(id);
    if (!first) return first.why();
    for (std::int64_t image : *first) count += held_->first_place(image) < place ? 1 : 0;
    return count;
}

result<std::optional<std::int64_t>> history::last_living_place(std::string_view id) {
    sqlite_statement& statement = held_->last_place;
    statement.bind_blob(1, id.data(), id.size());
    const int stepped = statement.step();
    std::optional<std::int64_t> place =
        statement.is_null(0) ? std::nullopt : std::optional<std::int64_t>(statement.integer(0));
    statement.reset();
    if (stepped != SQLITE_ROW) return held_->db.problem("read it");
    auto first = held_->living_first_images_of(id);
    if (!first) return first.why();
    if (!first->empty()) place = std::max(place.value_or(INT64_MIN), held_->first_place(first->back()));
    return place;
}

std::optional<failure> history::renumber_places(std::int64_t gap) {
    if (auto failed = held_->db.exec("BEGIN IMMEDIATE")) return failed;
    // The first step's images that have no row get one, so that their
    // places can change too.
    if (auto failed = held_->give_first_images_rows(false)) {
        (void)held_->db.exec("ROLLBACK");
        return failed;
    }
    auto failed = held_->db.exec(
        "UPDATE images SET place = ranked.n * " + std::to_string(gap) +
        " FROM (SELECT image, row_number() OVER (ORDER BY place, born, image) AS n FROM images) AS ranked "
        "WHERE images.image = ranked.image; COMMIT;");
    if (failed) (void)held_->db.exec("ROLLBACK");
    return failed;
}

result<history::step_writer> history::begin_step(step_kind kind, micro_time time, std::uint64_t records,
                                                 const std::optional<change_author>& author) {
    auto last = last_step();
    if (!last) return last.why();
    const std::uint64_t number = *last ? (*last)->number + 1 : 1;
    if (*last) time = std::max(time, (*last)->time);
    if (*last) held_->take_write_ahead_log();
    if (auto failed = held_->db.exec("BEGIN IMMEDIATE")) return *failed;
    step_writer writer(*this, number);
    sqlite_statement& add = held_->add_step;
    const std::string_view kind_name = step_kind_name(kind);
    add.bind(1, static_cast<std::int64_t>(number)).bind(2, time).bind_text(3, kind_name);
    add.bind(4, static_cast<std::int64_t>(records));
    if (author) {
        add.bind_text(5, author_kind_word(author->who)).bind_blob(6, author->name.data(), author->name.size());
    } else {
        add.bind_null(5).bind_null(6);
    }
    if (auto failed = held_->run(add, "write it")) return *failed;
    return writer;
}

history::step_writer::step_writer(step_writer&& other) noexcept
    : owner_(other.owner_),
      number_(other.number_),
      seq_(other.seq_),
      first_image_(other.first_image_),
      done_(std::exchange(other.done_, true)) {}

history::step_writer::~step_writer() {
    if (done_) return;
    (void)owner_->held_->db.exec("ROLLBACK");
    // The numbers this step took are free again.
    (void)owner_->held_->load_first_step();
}

result<std::int64_t> history::step_writer::add_image(std::int64_t place, const rcrd& r) {
    sqlite_statement& add = owner_->held_->add_image;
    const std::string_view id = stored_id(r);
    // Numbered past the first step's images, which have theirs.
    const std::int64_t image = owner_->held_->next_image;
    add.bind(1, image).bind(2, place).bind(3, static_cast<std::int64_t>(number_)).bind_blob(4, id.data(), id.size());
    add.bind_blob(5, &r, record_size).bind(6, static_cast<std::int64_t>(record_digest(r)));
    if (auto failed = owner_->held_->run(add, "write it")) return *failed;
    ++owner_->held_->next_image;
    if (!first_image_) first_image_ = image;
    return image;
}

std::optional<failure> history::step_writer::retire(std::int64_t image) {
    connection& c = *owner_->held_;
    c.retire.bind(1, image).bind(2, static_cast<std::int64_t>(number_));
    if (auto failed = c.run(c.retire, "write it")) return failed;
    if (sqlite3_changes(c.db.handle()) > 0 || !c.in_first_step(image)) return std::nullopt;
    return c.give_row(image, c.first_place(image), static_cast<std::int64_t>(number_));
}

std::optional<failure> history::step_writer::move_image(std::int64_t image, std::int64_t place) {
    connection& c = *owner_->held_;
    c.move_image.bind(1, image).bind(2, place);
    if (auto failed = c.run(c.move_image, "write it")) return failed;
    if (sqlite3_changes(c.db.handle()) > 0 || !c.in_first_step(image)) return std::nullopt;
    return c.give_row(image, place, 0);
}

std::optional<failure> history::step_writer::add_change(const stored_change& change) {
    sqlite_statement& add = owner_->held_->add_change;
    add.bind(1, static_cast<std::int64_t>(number_)).bind(2, static_cast<std::int64_t>(++seq_));
    add.bind_text(3, change_kind_names[static_cast<int>(change.kind)]);
    add.bind_blob(4, change.id.data(), change.id.size()).bind(5, change.occurrence);
    add.bind(6, static_cast<std::int64_t>(change.old_record)).bind(7, static_cast<std::int64_t>(change.new_record));
    if (change.old_image != 0) {
        add.bind(8, change.old_image);
    } else {
        add.bind_null(8);
    }
    if (change.new_image != 0) {
        add.bind(9, change.new_image);
    } else {
        add.bind_null(9);
    }
    return owner_->held_->run(add, "write it");
}

std::optional<failure> history::step_writer::add_births(std::uint64_t first_record) {
    if (!first_image_) return std::nullopt;  // none born
    if (owner_->held_->first_records > 0) return add_births_one_by_one(first_record);
    const std::string step = std::to_string(number_);
    const std::uint64_t first_seq = seq_ + 1;
    // The step's images picked by number first: ordered by place at once,
    // SQLite would walk every image in place order to find them. In the
    // first step no other image lives, and an occurrence is a count among
    // the step's own.
    const std::string occurrence =
        number_ == 1 ? "row_number() OVER (PARTITION BY pri_id ORDER BY place)"
                     : "(SELECT count(*) FROM images o WHERE o.pri_id = n.pri_id AND o.place < n.place AND "
                       "o.died IS NULL) + 1";
    auto failed = owner_->held_->db.exec(
        "WITH born AS MATERIALIZED (SELECT image, pri_id, place FROM images WHERE image >= " +
        std::to_string(first_image_) + ") "
        "INSERT INTO changes (step, seq, kind, pri_id, occurrence, old_record, new_record, old_image, new_image) "
        "SELECT " + step + ", " + std::to_string(first_seq - 1) + " + row_number() OVER in_place, 'added', pri_id, " +
        occurrence + ", 0, " + std::to_string(first_record - 1) + " + row_number() OVER in_place, NULL, image "
        "FROM born n WINDOW in_place AS (ORDER BY place)");
    seq_ += static_cast<std::uint64_t>(sqlite3_changes64(owner_->held_->db.handle()));
    return failed;
}

std::optional<failure> history::step_writer::commit() {
    if (number_ == 1) {
        if (auto failed = owner_->held_->db.exec(indexes)) return failed;
    }
    done_ = true;
    auto failed = owner_->held_->db.exec("COMMIT");
    if (failed) {
        (void)owner_->held_->db.exec("ROLLBACK");
        (void)owner_->held_->load_first_step();
        return failed;
    }
    // The first step is in: from now on readers beside the watcher.
    if (number_ == 1) owner_->held_->take_write_ahead_log();
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// The first step kept apart

std::optional<failure> history::each_first_change(const std::vector<std::string>& ids,
                                                  const std::function<bool(const record_change&)>& visit) {
    connection& c = *held_;
    // Every image of the first step was added, record k as image k.
    if (!ids.empty()) {
        for (const std::string& id : ids) {
            auto images = c.first_images_of(id);
            if (!images) return images.why();
            std::uint32_t occurrence = 0;
            for (std::int64_t image : *images) {
                auto r = c.first_image(image);
                if (!r) return r.why();
                const auto number = static_cast<std::uint64_t>(image);
                if (!visit({change_kind::added, stored_id(*r), ++occurrence, 0, number, nullptr, &*r, {}})) {
                    return std::nullopt;
                }
            }
        }
        return std::nullopt;
    }
    // The occurrences, from the sorted IDs: an image's rank among its ID's.
    std::vector<std::uint32_t> occurrence(c.first_records + 1, 0);
    auto entries = c.db.prepare("SELECT entries FROM first_ids ORDER BY chunk");
    if (!entries) return entries.why();
    std::array<char, first_id_width> last{};
    std::uint32_t rank = 0;
    bool bad = false;
    auto failed = c.db.each_row(*entries, [&] {
        const std::string_view all = entries->blob(0);
        for (std::size_t at = 0; at + id_entry_size <= all.size(); at += id_entry_size) {
            const char* entry = all.data() + at;
            rank = rank > 0 && std::memcmp(entry, last.data(), first_id_width) == 0 ? rank + 1 : 1;
            std::memcpy(last.data(), entry, first_id_width);
            const std::int64_t image = entry_image(entry);
            bad = !c.in_first_step(image);
            if (bad) return false;
            occurrence[static_cast<std::size_t>(image)] = rank;
        }
        return true;
    });
    if (failed) return failed;
    if (bad) return failure(path() + " is damaged (an ID of its first step names no image)");
    connection::merge every(c, 1, static_cast<std::int64_t>(c.first_records));
    // Every image of the first step, also those that died since: none of
    // them has a row that could stand in the way here.
    std::vector<std::int64_t> all_images(c.first_records);
    for (std::uint64_t i = 0; i < c.first_records; ++i) all_images[i] = static_cast<std::int64_t>(i + 1);
    every.only(std::move(all_images));
    auto none = c.db.prepare("SELECT image, place, bytes, NULL, NULL, NULL FROM images WHERE 0");
    if (!none) return none.why();
    bool stopped = false;
    failed = every.run(*none, [&](std::int64_t image, std::int64_t, const rcrd& r) {
        if (stopped) return;
        const auto number = static_cast<std::uint64_t>(image);
        const record_change change{change_kind::added, stored_id(r), occurrence[number], 0, number, nullptr, &r, {}};
        stopped = !visit(change);
    });
    return failed;
}

std::optional<failure> history::step_writer::store_first_step(const unique_file& file, off_t from, off_t to,
                                                              std::int64_t spacing) {
    connection& c = *owner_->held_;
    auto add_chunk = c.db.prepare("INSERT INTO first_images (chunk, bytes, digests) VALUES (?1, ?2, ?3)");
    if (!add_chunk) return add_chunk.why();
    // The IDs and image numbers, sorted once all are read: the ID's ten
    // bytes as two big-endian numbers, so that comparing numbers compares
    // the bytes, the image's number in the low bits of the second.
    struct id_entry {
        std::uint64_t first_bytes;
        std::uint64_t last_bytes_and_image;
        bool operator<(const id_entry& other) const {
            return first_bytes != other.first_bytes ? first_bytes < other.first_bytes
                                                    : last_bytes_and_image < other.last_bytes_and_image;
        }
    };
    const auto entry_of = [](const rcrd& r, std::uint32_t image) {
        const auto id = padded_id(stored_id(r));
        std::uint64_t first_bytes = 0;
        for (std::size_t i = 0; i < 8; ++i) first_bytes = first_bytes << 8 | static_cast<unsigned char>(id[i]);
        const std::uint64_t last_bytes = std::uint64_t{static_cast<unsigned char>(id[8])} << 8 |
                                         static_cast<unsigned char>(id[9]);
        return id_entry{first_bytes, last_bytes << 32 | image};
    };
    const auto write_entry = [](const id_entry& e, std::string& out) {
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(e.first_bytes >> shift & 0xFF);
        out += static_cast<char>(e.last_bytes_and_image >> 40 & 0xFF);
        out += static_cast<char>(e.last_bytes_and_image >> 32 & 0xFF);
        for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>(e.last_bytes_and_image >> shift & 0xFF);
    };
    // The IDs are read and sorted in a thread of their own, a read of the
    // file of its own, while the images go into the database.
    std::vector<id_entry> ids;
    std::optional<io_error> unread;
    std::thread sorting([&] {
        ids.reserve(static_cast<std::size_t>(std::max<off_t>(to - from, 0)) / record_size);
        record_scanner scan(file, from, to);
        for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
            for (const rcrd& r : run) ids.push_back(entry_of(r, static_cast<std::uint32_t>(ids.size() + 1)));
        }
        unread = scan.error();
        std::sort(ids.begin(), ids.end());
    });
    record_scanner scan(file, from, to);
    std::int64_t chunk = 0;
    std::uint64_t stored = 0;
    std::optional<failure> unwritten;
    std::vector<std::uint64_t> digests(record_scanner::run_records);
    std::string digest_bytes;
    for (auto run = scan.next_run(); !run.empty() && !unwritten; run = scan.next_run()) {
        digests.resize(run.size());
        record_digests(run, digests.data());
        digest_bytes.clear();
        for (std::size_t i = 0; i < digests.size(); ++i) {
            const std::uint64_t d = tied_to_image(digests[i], static_cast<std::int64_t>(stored + i + 1));
            for (int shift = 0; shift < 64; shift += 8) digest_bytes += static_cast<char>(d >> shift & 0xFF);
        }
        add_chunk->bind(1, chunk++).bind_blob(2, run.data(), run.size() * record_size);
        add_chunk->bind_blob(3, digest_bytes.data(), digest_bytes.size());
        unwritten = c.run(*add_chunk, "write it");
        stored += run.size();
        progress_count(run.size());
    }
    sorting.join();
    if (unwritten) return unwritten;
    if (scan.error()) return failure(*scan.error());
    if (unread) return failure(*unread);
    // Both reads were of one snapshot, which nothing writes meanwhile.
    if (ids.size() != stored) return failure(io_error{file.name(), "read", EIO});
    auto add_ids = c.db.prepare("INSERT INTO first_ids (chunk, first_id, entries) VALUES (?1, ?2, ?3)");
    if (!add_ids) return add_ids.why();
    std::string entries;
    for (std::size_t at = 0; at < ids.size(); at += first_id_chunk_entries) {
        const std::size_t end = std::min(ids.size(), at + first_id_chunk_entries);
        entries.clear();
        for (std::size_t i = at; i < end; ++i) write_entry(ids[i], entries);
        add_ids->bind(1, static_cast<std::int64_t>(at / first_id_chunk_entries))
            .bind_blob(2, entries.data(), first_id_width)
            .bind_blob(3, entries.data(), entries.size());
        if (auto failed = c.run(*add_ids, "write it")) return failed;
    }
    auto described = c.db.prepare(
        "INSERT INTO first_step (records, spacing, chunk_records, id_chunk_entries) VALUES (?1, ?2, ?3, ?4)");
    if (!described) return described.why();
    described->bind(1, static_cast<std::int64_t>(ids.size())).bind(2, spacing);
    described->bind(3, static_cast<std::int64_t>(first_chunk_records));
    described->bind(4, static_cast<std::int64_t>(first_id_chunk_entries));
    if (auto failed = c.run(*described, "write it")) return failed;
    c.first_records = ids.size();
    c.first_spacing = spacing;
    c.chunk_records = first_chunk_records;
    c.next_image = std::max<std::int64_t>(c.next_image, static_cast<std::int64_t>(ids.size()) + 1);
    return std::nullopt;
}

std::optional<failure> history::step_writer::add_births_one_by_one(std::uint64_t first_record) {
    connection& c = *owner_->held_;
    auto born = c.db.prepare("SELECT image, pri_id, place FROM images WHERE image >= ?1 ORDER BY place");
    if (!born) return born.why();
    born->bind(1, first_image_);
    struct birth {
        std::int64_t image;
        std::string id;
        std::int64_t place;
    };
    std::vector<birth> births;
    auto failed = c.db.each_row(*born, [&] {
        births.push_back({born->integer(0), std::string(born->blob(1)), born->integer(2)});
        return true;
    });
    if (failed) return failed;
    std::uint64_t record = first_record;
    for (const birth& b : births) {
        auto before = owner_->living_before(b.id, b.place);
        if (!before) return before.why();
        const stored_change change{change_kind::added, b.id, *before + 1, 0, record++, 0, b.image};
        if (auto unwritten = add_change(change)) return unwritten;
    }
    return std::nullopt;
}
