// The register's history: every change of `filename` the watcher
// (history_watcher.hpp) saw, kept in an SQLite database (by default
// history.db in the register directory), so that the register as it stood
// after any step can be rebuilt byte for byte.
//
// A step is one change of the register as the watcher saw it: its number
// (from 1), its time (UTC), its kind (the first, the register as the
// watcher first found it; a change seen as it happened; or the changes
// made while no watcher ran, found when one started), the register's
// whole records after it, and its author when known (author_mark.hpp: the
// operator logged in when the change was seen, or the Unix user whose
// import or restore made it). A trailing piece is no record and is not
// kept.
//
// Each state a record had is kept once, as an image: its 386 bytes, its
// ID, the digest of its bytes (the diff engine's, record_digests.hpp),
// checked with its ID each time the image is read, the step that stored
// it (born) and the step that changed or removed it (died; none while it
// is stored), and its place, a number that orders
// it among the images living beside it. The register after step S is
// every image living at S (born at or before S, not dead by then) in the
// order of their places. Each step's record changes (added, removed,
// changed, and moved for a record whose only change is its place) name
// the images before and after, with the ID, its occurrence (the k-th
// record of the ID) and the record numbers, as the diff engine gives them.
//
//   steps    (step, time, kind, records, author_kind, author)
//   images   (image, place, born, died, pri_id, bytes, digest)
//   changes  (step, seq, kind, pri_id, occurrence, old_record, new_record,
//             old_image, new_image)
//   register (identity): the register whose history it is, from its
//             first step on, so that no other register's watcher, log,
//             --as-of or restore takes it for its own
//
// The file is SQLite in WAL mode, mode 0600: the one watcher writes a
// transaction per step while any number of readers (log, --as-of) read
// the steps committed so far. A file that is not such a history, or is
// damaged, is refused and left as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "author_mark.hpp"
#include "base/register_files.hpp"
#include "base/result.hpp"
#include "compare/register_diff.hpp"
#include "history/sqlite_db.hpp"
#include "record.hpp"
#include "storage.hpp"
#include "time/instants.hpp"

// What a file's first bytes (its first 100, or fewer) say of it as an
// SQLite database: none, a history, or another program's database.
enum class database_kind { none, history, other };
database_kind database_kind_of(std::string_view first_bytes);

enum class step_kind { first, change, missed };
std::string_view step_kind_name(step_kind kind);

struct history_step {
    std::uint64_t number = 0;
    micro_time time = 0;
    step_kind kind = step_kind::change;
    std::uint64_t records = 0;  // the register's whole records after it
    std::optional<change_author> author;  // none: unknown
};

// Whose steps: those of a name, of either kind or of one; or those of no
// known author.
struct author_filter {
    std::optional<change_author::kind> who;  // none: either kind
    std::string name;
    bool unknown = false;
};

// Which steps to read: those recorded from `since` up to, not including,
// `until`, and with an ID those that changed a record of it (the ID
// matched as the menu's search matches, the case of its letters ignored).
struct step_filter {
    micro_time since = INT64_MIN;
    micro_time until = INT64_MAX;
    std::optional<std::string> id;
    std::optional<author_filter> by;
};

// A record change as the watcher stores it. Images are named by number
// (0: none).
struct stored_change {
    change_kind kind;
    std::string_view id;
    std::uint32_t occurrence;
    std::uint64_t old_record, new_record;  // 0: none
    std::int64_t old_image, new_image;     // 0: none
};

class history {
public:
    // For reading (log, --as-of): refused, with the sentence why, when the
    // file is absent, is not a history, or holds a newer form of one.
    static result<history> open_for_reading(const std::string& path);
    // For the watcher: created (mode 0600) when absent, naming the
    // register of that identity; refused when another watcher records into
    // it, or when it is not a history or is damaged (then nothing is
    // written to it). A new history's making names to `say` the leftover
    // of a watcher killed while making one.
    static result<history> open_for_recording(const std::string& path, const std::string& identity,
                                              const sayer& say);
    // For pruning: refused as for reading, when it is damaged, and while a
    // watcher records into it; no watcher may start until it is closed.
    static result<history> open_for_pruning(const std::string& path);

    history(history&&) noexcept;
    history& operator=(history&&) = delete;
    ~history();

    const std::string& path() const;
    // Whether this connection may write (a reader's where the file allows).
    bool writable() const;

    // The identity of the register whose history it is (register_identity.hpp);
    // none for a history made before histories named theirs.
    result<std::optional<std::string>> owner();
    // Names the register of that identity in a history that names none
    // (one of an earlier form takes the current one), in one transaction.
    // Of two at once, the first stays: owner() tells which.
    std::optional<failure> claim(const std::string& identity);

    // --- Reading

    // The steps the filter lets through, newest first; `visit` returns
    // false to stop.
    std::optional<failure> each_step(const step_filter& filter,
                                     const std::function<bool(const history_step&)>& visit);
    // A step's record changes in the order they were found (with an ID, only
    // that ID's, letter case ignored), each with its images (valid during
    // the call), the fields that changed, and `moved` for a record that
    // changed its place.
    std::optional<failure> each_change(const history_step& step, const std::optional<std::string>& id,
                                       const std::function<bool(const record_change&)>& visit);
    // The last step recorded before `before`, if any; the last of all.
    result<std::optional<history_step>> step_before(micro_time before);
    result<std::optional<history_step>> last_step();
    result<std::optional<history_step>> first_step();
    // The records of the register as it stood after the step, in order
    // (with an ID, only that ID's).
    std::optional<failure> each_record_at(const history_step& step, const std::optional<std::string>& id,
                                          const std::function<void(const rcrd&)>& visit);
    // Writes the register as it stood after the step, its whole records
    // one after the other, to `into`.
    std::optional<failure> rebuild(const history_step& step, const unique_file& into);

    // Everything of the history looked at: SQLite's check of the file,
    // every image against the digest stored with it and its ID against
    // its row's, and every step's count of records against the images
    // living at it. Each problem is handed to `problem` as a line.
    struct checked {
        std::uint64_t steps = 0;
        std::uint64_t images = 0;
        std::uint64_t problems = 0;
    };
    result<checked> check_everything(const std::function<void(std::string_view line)>& problem);

    // --- Pruning (a history opened for it)

    struct pruned {
        std::uint64_t steps = 0;   // removed
        std::uint64_t images = 0;  // removed: states no step kept needs
    };
    // The register as it stood after `kept` made the first step, of the
    // kind `first` at `start` (no earlier than its own time), and every
    // step before it removed with the images only they held, in one
    // transaction. Every step after `kept`, and the register as of it and
    // of each, stay byte for byte.
    result<pruned> prune_before(const history_step& kept, micro_time start);
    // The write-ahead log folded back into the file and emptied (SQLite's
    // checkpoint), and with `compact` the file rewritten without the pages
    // it no longer uses (VACUUM).
    std::optional<failure> fold_log(bool compact);

    // --- Recording (a history opened for it)

    // Every image living after the last step, in place order.
    std::optional<failure> each_living_image(
        const std::function<void(std::int64_t image, std::int64_t place, const rcrd&)>& visit);
    // Those with places from `from` to `to`, both included.
    std::optional<failure> each_living_image_between(
        std::int64_t from, std::int64_t to,
        const std::function<void(std::int64_t image, std::int64_t place, const rcrd&)>& visit);
    // How many living images of the ID lie before the place.
    result<std::uint32_t> living_before(std::string_view id, std::int64_t place);
    // The place of the last living image of the ID, if any.
    result<std::optional<std::int64_t>> last_living_place(std::string_view id);
    // Gives every image a new place, `gap` apart, in the order of the old
    // places: room again between neighbours. One transaction of its own.
    std::optional<failure> renumber_places(std::int64_t gap);

    // Folds what the write-ahead log holds into the file and empties the
    // log, unless a reader holds part of it (then nothing is waited for):
    // whether it is done. (The watcher does it while idle, so that its
    // stop finds nothing to fold.)
    result<bool> fold_log_in_passing();

    // One step being recorded: a transaction, rolled back unless committed.
    class step_writer {
    public:
        step_writer(step_writer&& other) noexcept;
        step_writer& operator=(step_writer&&) = delete;
        ~step_writer();

        std::uint64_t number() const { return number_; }
        // A new image born in this step; its number.
        result<std::int64_t> add_image(std::int64_t place, const rcrd& r);
        // The image dies in this step.
        std::optional<failure> retire(std::int64_t image);
        std::optional<failure> move_image(std::int64_t image, std::int64_t place);
        std::optional<failure> add_change(const stored_change& change);
        // A change `added` for each image born in this step, in place
        // order after the changes added so far, their record numbers from
        // `first_record`, each with its occurrence among the images living
        // now. (The images of a step are told by their numbers, which
        // grow: no index on the step that stored them.)
        std::optional<failure> add_births(std::uint64_t first_record);
        // The first step of a new history: every whole record of the file
        // in the bytes [from, to) born, record k as image k at place
        // k * spacing, stored as a few large pieces with their digests (no
        // row of its own each, and no change rows: each is added).
        std::optional<failure> store_first_step(const unique_file& file, off_t from, off_t to, std::int64_t spacing);
        std::optional<failure> commit();

    private:
        friend class history;
        step_writer(history& owner, std::uint64_t number) : owner_(&owner), number_(number) {}
        std::optional<failure> add_births_one_by_one(std::uint64_t first_record);
        history* owner_;
        std::uint64_t number_;
        std::uint64_t seq_ = 0;
        std::int64_t first_image_ = 0;  // the first image born in this step; 0: none yet
        bool done_ = false;
    };
    // Starts step `last + 1` of the kind, at `time` (or at the last step's
    // time, should the clock have gone back), with the register's size and
    // its author.
    result<step_writer> begin_step(step_kind kind, micro_time time, std::uint64_t records,
                                   const std::optional<change_author>& author = std::nullopt);

private:
    struct connection;
    explicit history(std::unique_ptr<connection> held);
    // The first step's changes, where it is kept apart: every image added
    // (with IDs, only those spelt so).
    std::optional<failure> each_first_change(const std::vector<std::string>& ids,
                                             const std::function<bool(const record_change&)>& visit);
    std::unique_ptr<connection> held_;
};
