#include "history.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "id_key.hpp"

namespace {

// PRAGMA application_id: "PRH1" (a prisoner register's history, form 1).
constexpr std::int64_t application_id = 0x50524831;
// PRAGMA user_version: the form of the tables below. Form 1 had no
// first_* tables; a history of that form is converted once, by its
// watcher, by adding them empty (its first step stays in `images`).
constexpr std::int64_t form = 2;

// A new history's pages: the first step writes the whole register, which
// large pages take in some times fewer writes; a history of form 1 keeps
// the pages it has.
constexpr int page_size = 65536;
// The first step's images, as many a row; its IDs' entries, as many a row.
constexpr std::uint64_t first_chunk_records = 2048;
constexpr std::uint64_t first_id_chunk_entries = 4096;

constexpr const char* schema = R"(
CREATE TABLE steps (
    step INTEGER PRIMARY KEY,
    time INTEGER NOT NULL,
    kind TEXT NOT NULL,
    records INTEGER NOT NULL
);
CREATE TABLE images (
    image INTEGER PRIMARY KEY,
    place INTEGER NOT NULL,
    born INTEGER NOT NULL,
    died INTEGER,
    pri_id BLOB NOT NULL,
    bytes BLOB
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
)";

// The first step of a history, kept apart from `images`: the whole register
// as its watcher first found it, image k its k-th record. Its images are
// written in large pieces, a few statements for the whole register: a row
// per image, with its ID, places and indexes, took the history to half as
// large again as the register and its first step to many times a copy of
// it. An image of the first step has a row in `images` only once it dies
// or moves (then with no bytes of its own there); until then it lives, its
// place is k * spacing, and it is found by its ID through `first_ids`.
//
//   first_step    (records, spacing, chunk_records, id_chunk_entries)
//   first_images  (chunk, bytes): images chunk * chunk_records + 1 on,
//                 back to back
//   first_ids     (chunk, first_id, entries): every image's ID (ten bytes,
//                 zeros after the text) and number (four bytes, little-endian),
//                 sorted, id_chunk_entries a row; first_id the row's first ID
constexpr const char* first_step_schema = R"(
CREATE TABLE IF NOT EXISTS first_step (
    records INTEGER NOT NULL,
    spacing INTEGER NOT NULL,
    chunk_records INTEGER NOT NULL,
    id_chunk_entries INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS first_images (
    chunk INTEGER PRIMARY KEY,
    bytes BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS first_ids (
    chunk INTEGER PRIMARY KEY,
    first_id BLOB NOT NULL,
    entries BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS first_ids_by_id ON first_ids (first_id);
)";

// The indexes, made once the first step's images and changes are in (one
// sort each, where a million rows put into them one by one would cost
// some times as long), in the first step's own transaction.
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
// Where the database header keeps PRAGMA application_id (big-endian).
constexpr std::size_t application_id_at = 68;

enum class file_state { absent, empty, history, other_database, other };

// What lies at `path`, read from its header without SQLite (which would
// take any file for a database to be, and would write to it). A history's
// application ID is in its file's header from its first transaction on.
result<file_state> look_at(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return file_state::absent;
        return failure(io_error{path, "stat", errno});
    }
    if (!S_ISREG(st.st_mode)) return failure(io_error{path, "type", 0});
    if (st.st_size == 0) return file_state::empty;
    unique_file file(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
    if (!file) return failure(io_error{path, "open", errno});
    unsigned char header[100] = {};
    const ssize_t n = pread(file.fd(), header, sizeof header, 0);
    if (n < 0) return failure(io_error{path, "read", errno});
    if (n < static_cast<ssize_t>(sizeof header) ||
        std::string_view(reinterpret_cast<const char*>(header), sqlite_header.size()) != sqlite_header) {
        return file_state::other;
    }
    std::int64_t id = 0;
    for (std::size_t i = 0; i < 4; ++i) id = id << 8 | header[application_id_at + i];
    return id == application_id ? file_state::history : file_state::other_database;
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
// history of ours.
std::optional<failure> refused_state(const std::string& path, file_state state) {
    switch (state) {
        case file_state::other:
            return not_a_history(path, "not an SQLite database");
        case file_state::other_database:
            return not_a_history(path, "another program's SQLite database");
        default:
            return std::nullopt;
    }
}

// Whether the open database is a history of a form this program reads.
std::optional<failure> check_is_history(sqlite_db& db) {
    auto version = db.single_integer("PRAGMA user_version");
    if (!version) return version.why();
    if (*version > form) return db.path() + " is a history of a newer form than this program reads";
    auto tables = db.single_integer(
        "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('steps', 'images', 'changes')");
    if (!tables) return tables.why();
    if (*tables != 3) return db.path() + " is damaged (tables of the history are missing); it is left as it is";
    // From form 2 on, the tables of the first step too.
    if (*version < 2) return std::nullopt;
    auto first_tables = db.single_integer(
        "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('first_step', 'first_images', "
        "'first_ids')");
    if (!first_tables) return first_tables.why();
    if (*first_tables != 3) return db.path() + " is damaged (tables of the history are missing); it is left as it is";
    return std::nullopt;
}

std::optional<failure> check_is_whole(sqlite_db& db) {
    auto check = db.prepare("PRAGMA quick_check(1)");
    if (!check) return check.why();
    if (check->step() != SQLITE_ROW) return db.problem("check it");
    const std::string_view verdict = check->text(0);
    if (verdict == "ok") return std::nullopt;
    return db.path() + " is damaged (SQLite's check: " + std::string(verdict) + "); it is left as it is";
}

// The watcher's lock: an flock on the file for as long as it records,
// apart from the record locks SQLite itself takes on the file.
result<unique_file> take_watcher_lock(const std::string& path) {
    unique_file file(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
    if (!file) return failure(io_error{path, "open", errno});
    if (flock(file.fd(), LOCK_EX | LOCK_NB) == 0) return file;
    if (errno == EWOULDBLOCK) return failure("another watcher is recording into " + path);
    return failure(io_error{path, "lock", errno});
}

// A new, empty history file, mode 0600 whatever the umask.
std::optional<failure> create_empty(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return std::nullopt;  // made meanwhile: looked at again
        return failure(io_error{path, "open", errno});
    }
    unique_file file(fd, path);
    if (fchmod(fd, 0600) != 0) return failure(io_error{path, "fchmod", errno});
    if (auto failed = file.close()) return failure(*failed);
    return std::nullopt;
}

const rcrd* image_of(std::string_view bytes) {
    return bytes.size() == record_size ? reinterpret_cast<const rcrd*>(bytes.data()) : nullptr;
}

// Each row's image (in column `column`) handed to take(row, image).
template <typename Take>
std::optional<failure> each_image(sqlite_db& db, sqlite_statement& statement, int column, Take take) {
    bool whole = true;
    auto failed = db.each_row(statement, [&] {
        const rcrd* image = image_of(statement.blob(column));
        whole = image != nullptr;
        if (whole) take(statement, *image);
        return whole;
    });
    if (failed) return failed;
    if (!whole) return failure(db.path() + " is damaged (an image that is not a whole record)");
    return std::nullopt;
}

}  // namespace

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
    for (std::size_t i = 0; i < 4; ++i) image |= std::uint32_t{static_cast<unsigned char>(entry[first_id_width + i])} << (8 * i);
    return image;
}

}  // namespace

struct history::connection {
    sqlite_db db;
    unique_file watcher_lock;  // when recording
    // The statements the watcher runs at every step, prepared once.
    sqlite_statement add_step, add_image, retire, move_image, add_change, between, before, last_place, has_row,
        materialize;

    // The first step kept apart (first_step): none in a history of form 1.
    std::uint64_t first_records = 0;
    std::int64_t first_spacing = 0;
    std::uint64_t chunk_records = first_chunk_records;
    std::uint64_t id_chunk_entries = first_id_chunk_entries;
    // The number the next image takes: images of the first step have theirs.
    std::int64_t next_image = 1;
    // The watcher's journal: a rollback journal until the first step is in.
    bool write_ahead = false;

    // The write-ahead log from now on, once the first step is in; tried
    // again at the next step should a reader hold the file meanwhile.
    void take_write_ahead_log() {
        if (!write_ahead) write_ahead = !db.exec("PRAGMA journal_mode = WAL");
    }

    explicit connection(sqlite_db opened) : db(std::move(opened)) {}

    std::optional<failure> prepare_for_recording() {
        struct {
            sqlite_statement& statement;
            std::string_view sql;
        } statements[] = {
            {add_step, "INSERT INTO steps (step, time, kind, records) VALUES (?1, ?2, ?3, ?4)"},
            {add_image, "INSERT INTO images (image, place, born, pri_id, bytes) VALUES (?1, ?2, ?3, ?4, ?5)"},
            {retire, "UPDATE images SET died = ?2 WHERE image = ?1"},
            {move_image, "UPDATE images SET place = ?2 WHERE image = ?1"},
            {add_change,
             "INSERT INTO changes (step, seq, kind, pri_id, occurrence, old_record, new_record, old_image, "
             "new_image) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"},
            {between,
             "SELECT image, place, bytes FROM images WHERE place BETWEEN ?1 AND ?2 AND died IS NULL "
             "ORDER BY place"},
            {before, "SELECT count(*) FROM images WHERE pri_id = ?1 AND place < ?2 AND died IS NULL"},
            {last_place, "SELECT max(place) FROM images WHERE pri_id = ?1 AND died IS NULL"},
            {materialize,
             "INSERT INTO images (image, place, born, died, pri_id, bytes) VALUES (?1, ?2, 1, ?3, ?4, NULL)"},
        };
        for (auto& [statement, sql] : statements) {
            auto prepared = db.prepare(sql);
            if (!prepared) return prepared.why();
            statement = std::move(*prepared);
        }
        return std::nullopt;
    }

    // Runs a statement that returns no row (then resets it).
    std::optional<failure> run(sqlite_statement& statement, std::string_view what) {
        const int stepped = statement.step();
        statement.reset();
        if (stepped == SQLITE_DONE) return std::nullopt;
        return db.problem(what);
    }

    // What first_step says, when the table is there (not in form 1 before
    // its conversion), and the next image's number.
    std::optional<failure> load_first_step() {
        auto tables = db.single_integer("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'first_step'");
        if (!tables) return tables.why();
        if (*tables == 1) {
            auto row = db.prepare("SELECT records, spacing, chunk_records, id_chunk_entries FROM first_step");
            if (!row) return row.why();
            if (row->step() == SQLITE_ROW) {
                first_records = static_cast<std::uint64_t>(row->integer(0));
                first_spacing = row->integer(1);
                chunk_records = static_cast<std::uint64_t>(row->integer(2));
                id_chunk_entries = static_cast<std::uint64_t>(row->integer(3));
                if (first_spacing <= 0 || chunk_records == 0 || id_chunk_entries == 0) {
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

    // Image `image` of the first step.
    result<rcrd> first_image(std::int64_t image) {
        const auto index = static_cast<std::uint64_t>(image - 1);
        sqlite3_blob* blob = nullptr;
        rcrd r{};
        int read = sqlite3_blob_open(db.handle(), "main", "first_images", "bytes",
                                     static_cast<sqlite3_int64>(index / chunk_records), 0, &blob);
        if (read == SQLITE_OK) {
            read = sqlite3_blob_read(blob, &r, static_cast<int>(record_size),
                                     static_cast<int>((index % chunk_records) * record_size));
        }
        sqlite3_blob_close(blob);
        if (read != SQLITE_OK) return failure(db.path() + " is damaged (an image of its first step is missing)");
        return r;
    }

    // The numbers of the first step's images of the ID, in order.
    result<std::vector<std::int64_t>> first_images_of(std::string_view id) {
        std::vector<std::int64_t> found;
        if (first_records == 0) return found;
        const auto key = padded_id(id);
        auto start = db.prepare(
            "SELECT coalesce((SELECT chunk FROM first_ids WHERE first_id < ?1 ORDER BY first_id DESC LIMIT 1), 0)");
        if (!start) return start.why();
        start->bind_blob(1, key.data(), key.size());
        if (start->step() != SQLITE_ROW) return db.problem("read it");
        auto rows = db.prepare("SELECT entries FROM first_ids WHERE chunk >= ?1 ORDER BY chunk");
        if (!rows) return rows.why();
        rows->bind(1, start->integer(0));
        bool past = false;
        auto failed = db.each_row(*rows, [&] {
            const std::string_view entries = rows->blob(0);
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
        if (!has_row) {  // a reader's connection prepares it when first needed
            auto prepared = db.prepare("SELECT count(*) FROM images WHERE image = ?1");
            if (!prepared) return prepared.why();
            has_row = std::move(*prepared);
        }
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

    // Gives an image of the first step a row of its own (no bytes: they
    // stay in first_images), dead since `died` (0: living) at `place`.
    std::optional<failure> give_row(std::int64_t image, std::int64_t place, std::int64_t died) {
        auto r = first_image(image);
        if (!r) return r.why();
        const std::string_view id = stored_id(*r);
        materialize.bind(1, image).bind(2, place);
        if (died != 0) {
            materialize.bind(3, died);
        } else {
            materialize.bind_null(3);
        }
        materialize.bind_blob(4, id.data(), id.size());
        return run(materialize, "write it");
    }

    // The first step's images from `first` to `last` (numbers from 1) that
    // have no row of their own, in order, merged by place with the rows of a
    // statement that returns image, place and bytes (NULL: the first step's
    // bytes), ordered by place: every image visited as visit(image, place,
    // record).
    class merge {
    public:
        merge(connection& c, std::int64_t first, std::int64_t last) : c_(c), next_(first), last_(last) {}

        // Only these images of the first step (an ID's), in order.
        void only(std::vector<std::int64_t> images) { only_ = std::move(images); }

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
                if (rows.is_null(2)) {
                    auto r = c_.in_first_step(image) ? c_.first_image(image) : result<rcrd>(failure(damaged()));
                    if (!r) {
                        wrong = r.why();
                        return false;
                    }
                    visit(image, place, *r);
                    return true;
                }
                const rcrd* r = image_of(rows.blob(2));
                if (!r) {
                    wrong = failure(damaged());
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
        std::string damaged() const { return c_.db.path() + " is damaged (an image that is not a whole record)"; }

        // Visits the first step's images without a row whose places come
        // before `place`.
        template <typename Visit>
        std::optional<failure> first_images_before(std::int64_t place, Visit visit) {
            if (only_) {
                while (at_ < only_->size() && c_.first_place((*only_)[at_]) < place) {
                    const std::int64_t image = (*only_)[at_++];
                    auto r = c_.first_image(image);
                    if (!r) return r.why();
                    visit(image, c_.first_place(image), *r);
                }
                return std::nullopt;
            }
            while (next_ <= last_ && c_.first_place(next_) < place) {
                if (auto failed = fetch_chunk_of(next_)) return failed;
                const std::int64_t image = next_++;
                while (own_ < own_rows_.size() && own_rows_[own_] < image) ++own_;
                if (own_ < own_rows_.size() && own_rows_[own_] == image) continue;
                const auto index = static_cast<std::uint64_t>(image - 1);
                const char* bytes = chunk_.data() + (index % c_.chunk_records) * record_size;
                if (static_cast<std::size_t>(bytes - chunk_.data()) + record_size > chunk_.size()) return failure(damaged());
                visit(image, c_.first_place(image), *reinterpret_cast<const rcrd*>(bytes));
            }
            return std::nullopt;
        }

        std::optional<failure> fetch_chunk_of(std::int64_t image) {
            const auto chunk = static_cast<std::int64_t>(static_cast<std::uint64_t>(image - 1) / c_.chunk_records);
            if (chunk == chunk_number_) return std::nullopt;
            if (!chunks_) {
                auto statement = c_.db.prepare("SELECT chunk, bytes FROM first_images WHERE chunk >= ?1 ORDER BY chunk");
                if (!statement) return statement.why();
                statement->bind(1, chunk);
                chunks_.emplace(std::move(*statement));
            }
            while (chunk_number_ < chunk) {
                if (chunks_->step() != SQLITE_ROW) return failure(c_.db.path() + " is damaged (a part of its first step is missing)");
                chunk_number_ = chunks_->integer(0);
                const std::string_view bytes = chunks_->blob(1);
                chunk_.assign(bytes.begin(), bytes.end());
            }
            if (chunk_number_ != chunk) return failure(c_.db.path() + " is damaged (a part of its first step is missing)");
            return std::nullopt;
        }

        connection& c_;
        std::int64_t next_;
        std::int64_t last_;
        std::optional<std::vector<std::int64_t>> only_;
        std::size_t at_ = 0;
        std::vector<std::int64_t> own_rows_;
        std::size_t own_ = 0;
        std::optional<sqlite_statement> chunks_;
        std::int64_t chunk_number_ = -1;
        std::string chunk_;
    };
};

history::history(std::unique_ptr<connection> held) : held_(std::move(held)) {}
history::history(history&&) noexcept = default;
history::~history() = default;

const std::string& history::path() const { return held_->db.path(); }

result<history> history::open_for_reading(const std::string& path) {
    auto state = look_at(path);
    if (!state) return state.why();
    if (*state == file_state::absent) {
        return failure("there is no history " + path + " (prisoner-record-admin watch records one)");
    }
    if (*state == file_state::empty) return failure(path + " holds no history yet (its watcher has not started)");
    if (auto refused = refused_state(path, *state)) return *refused;
    // Read-write where it may, so that after a watcher's crash any reader
    // can bring SQLite's write-ahead log back in order; a reader writes no
    // step.
    const int mode = access(path.c_str(), W_OK) == 0 ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    auto db = sqlite_db::open(path, mode | SQLITE_OPEN_NOMUTEX);
    if (!db) return db.why();
    sqlite3_busy_timeout(db->handle(), 10000);
    checkpoints_on_close(*db, false);
    if (auto wrong = check_is_history(*db)) return *wrong;
    auto held = std::make_unique<connection>(std::move(*db));
    if (auto failed = held->load_first_step()) return *failed;
    return history(std::move(held));
}

result<history> history::open_for_recording(const std::string& path) {
    if (auto failed = create_empty(path)) return *failed;
    auto lock = take_watcher_lock(path);
    if (!lock) return lock.why();
    auto state = look_at(path);
    if (!state) return state.why();
    if (auto refused = refused_state(path, *state)) return *refused;
    auto db = sqlite_db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!db) return db.why();
    sqlite3_busy_timeout(db->handle(), 10000);
    // Refused, it must be left as it was: no checkpoint of its log into it.
    checkpoints_on_close(*db, false);
    if (*state == file_state::empty) {
        // The tables and the application ID in the file itself (a rollback
        // journal's transaction), before the write-ahead log takes over.
        const std::string create = "PRAGMA page_size = " + std::to_string(page_size) + "; BEGIN; " +
                                   std::string(schema) + first_step_schema +
                                   "PRAGMA application_id = " + std::to_string(application_id) +
                                   "; PRAGMA user_version = " + std::to_string(form) + "; COMMIT;";
        if (auto failed = db->exec(create)) return *failed;
    } else {
        if (auto wrong = check_is_history(*db)) return *wrong;
        if (auto wrong = check_is_whole(*db)) return *wrong;
        // A history of form 1 gains the tables of the first step, empty:
        // its own first step stays where it is, in `images`.
        auto version = db->single_integer("PRAGMA user_version");
        if (!version) return version.why();
        if (*version < form) {
            if (auto failed = db->exec("BEGIN IMMEDIATE; " + std::string(first_step_schema) +
                                       "PRAGMA user_version = " + std::to_string(form) + "; COMMIT;")) {
                return *failed;
            }
        }
    }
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
    held->write_ahead = *steps > 0;
    held->watcher_lock = std::move(*lock);
    if (auto failed = held->prepare_for_recording()) return *failed;
    if (auto failed = held->load_first_step()) return *failed;
    return history(std::move(held));
}

// ---------------------------------------------------------------------------
// Reading

namespace {

result<history_step> step_of(const sqlite_db& db, const sqlite_statement& row) {
    const auto kind = step_kind_named(row.text(2));
    if (!kind) return failure(db.path() + " is damaged (a step of an unknown kind)");
    return history_step{static_cast<std::uint64_t>(row.integer(0)), row.integer(1), *kind,
                        static_cast<std::uint64_t>(row.integer(3))};
}

constexpr std::string_view step_columns = "SELECT step, time, kind, records FROM steps ";

}  // namespace

std::optional<failure> history::each_step(const step_filter& filter,
                                          const std::function<bool(const history_step&)>& visit) {
    std::string sql = std::string(step_columns) + "WHERE time >= ?1 AND time < ?2";
    if (filter.id) {
        auto in_first_step = held_->first_images_of(*filter.id);
        if (!in_first_step) return in_first_step.why();
        sql += " AND (step IN (SELECT step FROM changes WHERE pri_id = ?3)";
        sql += in_first_step->empty() ? ")" : " OR step = 1)";
    }
    sql += " ORDER BY step DESC";
    auto statement = held_->db.prepare(sql);
    if (!statement) return statement.why();
    statement->bind(1, filter.since).bind(2, filter.until);
    if (filter.id) statement->bind_blob(3, filter.id->data(), filter.id->size());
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
    if (step.number == 1 && held_->first_records > 0) return each_first_change(id, visit);
    std::string sql =
        "SELECT c.kind, c.pri_id, c.occurrence, c.old_record, c.new_record, o.bytes, n.bytes, o.place, n.place, "
        "c.old_image, c.new_image "
        "FROM changes c LEFT JOIN images o ON o.image = c.old_image LEFT JOIN images n ON n.image = c.new_image "
        "WHERE c.step = ?1";
    if (id) sql += " AND c.pri_id = ?2";
    sql += " ORDER BY c.seq";
    auto statement = held_->db.prepare(sql);
    if (!statement) return statement.why();
    statement->bind(1, static_cast<std::int64_t>(step.number));
    if (id) statement->bind_blob(2, id->data(), id->size());
    std::optional<failure> wrong;
    rcrd old_first;
    rcrd new_first;
    // An image of the first step with a row of its own keeps its bytes there.
    auto bytes_of = [&](int column, int image_column, rcrd& first) -> const rcrd* {
        const std::int64_t image = statement->integer(image_column);
        if (!statement->is_null(column) || !held_->in_first_step(image)) return image_of(statement->blob(column));
        auto r = held_->first_image(image);
        if (!r) return nullptr;
        first = *r;
        return &first;
    };
    auto failed = held_->db.each_row(*statement, [&] {
        const auto kind = change_kind_named(statement->text(0));
        const std::string pri_id(statement->blob(1));
        const rcrd* old_image = bytes_of(5, 9, old_first);
        const rcrd* new_image = bytes_of(6, 10, new_first);
        const bool wants_old = kind && *kind != change_kind::added;
        const bool wants_new = kind && *kind != change_kind::removed;
        if (!kind || (wants_old && !old_image) || (wants_new && !new_image)) {
            wrong = failure(path() + " is damaged (a change of step " + std::to_string(step.number) +
                            " without its records)");
            return false;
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
            change.moved = statement->integer(7) != statement->integer(8);
        }
        return visit(change);
    });
    return failed ? failed : wrong;
}

namespace {

// The one step a query of steps finds, if any.
result<std::optional<history_step>> one_step(sqlite_db& db, const std::string& where, micro_time time) {
    auto statement = db.prepare(std::string(step_columns) + where + " LIMIT 1");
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
    return one_step(held_->db, "WHERE time < ?1 ORDER BY step DESC", before);
}

result<std::optional<history_step>> history::first_step() {
    return one_step(held_->db, "WHERE ?1 = ?1 ORDER BY step", 0);
}

result<std::optional<history_step>> history::last_step() { return step_before(INT64_MAX); }

std::optional<failure> history::each_record_at(const history_step& step, const std::optional<std::string>& id,
                                               const std::function<void(const rcrd&)>& visit) {
    std::string sql = "SELECT image, place, bytes FROM images WHERE born <= ?1 AND (died IS NULL OR died > ?1)";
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
        if (records.size() == batch) write_out();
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

// ---------------------------------------------------------------------------
// Recording


std::optional<failure> history::each_living_image(
    const std::function<void(std::int64_t, std::int64_t, const rcrd&)>& visit) {
    auto statement = held_->db.prepare("SELECT image, place, bytes FROM images WHERE died IS NULL ORDER BY place");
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
    if (held_->first_records > 0) {
        auto none = held_->db.prepare("SELECT image, place, bytes FROM images WHERE 0");
        if (!none) return none.why();
        std::optional<failure> unwritten;
        connection::merge merge(*held_, 1, static_cast<std::int64_t>(held_->first_records));
        auto failed = merge.run(*none, [&](std::int64_t image, std::int64_t place, const rcrd& r) {
            if (unwritten) return;
            const std::string_view id = stored_id(r);
            sqlite_statement& give = held_->materialize;
            give.bind(1, image).bind(2, place).bind_null(3).bind_blob(4, id.data(), id.size());
            unwritten = held_->run(give, "write it");
        });
        if (!failed) failed = unwritten;
        if (failed) {
            (void)held_->db.exec("ROLLBACK");
            return failed;
        }
    }
    auto failed = held_->db.exec(
        "UPDATE images SET place = ranked.n * " + std::to_string(gap) +
        " FROM (SELECT image, row_number() OVER (ORDER BY place, born, image) AS n FROM images) AS ranked "
        "WHERE images.image = ranked.image; COMMIT;");
    if (failed) (void)held_->db.exec("ROLLBACK");
    return failed;
}

result<history::step_writer> history::begin_step(step_kind kind, micro_time time, std::uint64_t records) {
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
    owner_->held_->first_records = 0;
    (void)owner_->held_->load_first_step();
}

result<std::int64_t> history::step_writer::add_image(std::int64_t place, const rcrd& r) {
    sqlite_statement& add = owner_->held_->add_image;
    const std::string_view id = stored_id(r);
    const std::int64_t image = owner_->held_->next_image;
    add.bind(1, image).bind(2, place).bind(3, static_cast<std::int64_t>(number_)).bind_blob(4, id.data(), id.size());
    add.bind_blob(5, &r, record_size);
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
        owner_->held_->first_records = 0;
        (void)owner_->held_->load_first_step();
        return failed;
    }
    // The first step is in: from now on readers beside the watcher.
    if (number_ == 1) owner_->held_->take_write_ahead_log();
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// The first step kept apart

std::optional<failure> history::each_first_change(const std::optional<std::string>& id,
                                                  const std::function<bool(const record_change&)>& visit) {
    connection& c = *held_;
    // Every image of the first step was added, record k as image k.
    if (id) {
        auto images = c.first_images_of(*id);
        if (!images) return images.why();
        std::uint32_t occurrence = 0;
        for (std::int64_t image : *images) {
            auto r = c.first_image(image);
            if (!r) return r.why();
            const auto number = static_cast<std::uint64_t>(image);
            if (!visit({change_kind::added, *id, ++occurrence, 0, number, nullptr, &*r, {}})) return std::nullopt;
        }
        return std::nullopt;
    }
    // The occurrences, from the sorted IDs: an image's rank among its ID's.
    std::vector<std::uint32_t> occurrence(c.first_records + 1, 0);
    auto ids = c.db.prepare("SELECT entries FROM first_ids ORDER BY chunk");
    if (!ids) return ids.why();
    std::array<char, first_id_width> last{};
    std::uint32_t rank = 0;
    bool bad = false;
    auto failed = c.db.each_row(*ids, [&] {
        const std::string_view entries = ids->blob(0);
        for (std::size_t at = 0; at + id_entry_size <= entries.size(); at += id_entry_size) {
            const char* entry = entries.data() + at;
            rank = std::memcmp(entry, last.data(), first_id_width) == 0 && rank > 0 ? rank + 1 : 1;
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
    auto chunks = c.db.prepare("SELECT bytes FROM first_images ORDER BY chunk");
    if (!chunks) return chunks.why();
    std::uint64_t number = 0;
    bool stopped = false;
    failed = c.db.each_row(*chunks, [&] {
        const std::string_view bytes = chunks->blob(0);
        for (std::size_t at = 0; at + record_size <= bytes.size() && number < c.first_records; at += record_size) {
            const auto& r = *reinterpret_cast<const rcrd*>(bytes.data() + at);
            ++number;
            const record_change change{change_kind::added, stored_id(r), occurrence[number], 0, number,
                                       nullptr, &r, {}};
            if (!visit(change)) {
                stopped = true;
                return false;
            }
        }
        return true;
    });
    if (failed) return failed;
    if (!stopped && number != c.first_records) return failure(path() + " is damaged (a part of its first step is missing)");
    return std::nullopt;
}

std::optional<failure> history::step_writer::store_first_step(const unique_file& file, off_t from, off_t to,
                                                              std::int64_t spacing) {
    connection& c = *owner_->held_;
    auto add_chunk = c.db.prepare("INSERT INTO first_images (chunk, bytes) VALUES (?1, ?2)");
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
    for (auto run = scan.next_run(); !run.empty() && !unwritten; run = scan.next_run()) {
        add_chunk->bind(1, chunk++).bind_blob(2, run.data(), run.size() * record_size);
        unwritten = c.run(*add_chunk, "write it");
        stored += run.size();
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
    c.id_chunk_entries = first_id_chunk_entries;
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
