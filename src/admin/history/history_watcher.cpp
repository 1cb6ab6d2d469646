#include "history/history_watcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/messages.hpp"
#include "base/output.hpp"
#include "base/progress.hpp"
#include "base/register_files.hpp"
#include "compare/record_digests.hpp"
#include "compare/register_diff.hpp"

namespace {

// The places of records added after the last one lie this far apart, and
// so do all places after a renumbering: room for 24 records put one after
// the other between the same two neighbours before a renumbering.
constexpr std::int64_t place_gap = std::int64_t{1} << 24;

// How long after a step the write-ahead log is folded back while idle,
// and at most how long between tries while readers hold it back.
constexpr int first_fold_ms = 100;
constexpr int last_fold_ms = 5000;

// A step that records this many records or more shows its progress.
constexpr std::uint64_t records_of_a_large_step = 65536;

// A common end is kept only when the parts between hold at most this many
// records in all: the IDs of those parts are counted in memory.
constexpr std::uint64_t most_records_between_for_an_end = 65536;

// The digests of every whole record of the snapshot, into `digests` (whose
// memory is used again from step to step).
std::optional<failure> digest_all(const register_snapshot& now, std::vector<std::uint64_t>& digests) {
    digests.resize(now.whole_records());
    record_scanner scan(now.file(), 0, static_cast<off_t>(digests.size() * record_size));
    std::size_t at = 0;
    for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
        record_digests(run, digests.data() + at);
        at += run.size();
    }
    if (scan.error()) return failure(*scan.error());
    digests.resize(at);
    return std::nullopt;
}

// The records of a part of the snapshot, handed to `visit` one by one.
template <typename Visit>
std::optional<failure> each_record(const register_snapshot& now, std::uint64_t from, std::uint64_t to, Visit visit) {
    record_scanner scan(now.file(), static_cast<off_t>(from * record_size), static_cast<off_t>(to * record_size));
    for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
        for (const rcrd& r : run) visit(r);
    }
    if (scan.error()) return failure(*scan.error());
    return std::nullopt;
}

// Places for `count` records in a row between `lower` (0: none before)
// and `upper` (none: nothing after); nothing when there is no room.
std::optional<std::int64_t> spacing_between(std::int64_t lower, std::optional<std::int64_t> upper,
                                            std::uint64_t count) {
    if (!upper) return place_gap;
    const std::int64_t spacing = (*upper - lower) / static_cast<std::int64_t>(count + 1);
    if (spacing < 1) return std::nullopt;
    return spacing;
}

}  // namespace

// ---------------------------------------------------------------------------
// The state recorded last

std::optional<failure> history_watcher::load() {
    auto last = history_.last_step();
    if (!last) return last.why();
    has_steps_ = last->has_value();
    digests_.clear();
    places_.clear();
    // As many as the last step left, so that neither array grows by
    // doubling on the way (twice the memory for a moment).
    if (has_steps_) {
        digests_.reserve((*last)->records);
        places_.reserve((*last)->records);
        next_digests_.reserve((*last)->records);
    }
    auto failed = history_.each_living_image([&](std::int64_t, std::int64_t place, const rcrd& r) {
        digests_.push_back(record_digest(r));
        places_.push_back(place);
    });
    if (failed) return failed;
    if (has_steps_ && digests_.size() != (*last)->records) {
        return history_.path() + " is damaged (its last step left " + std::to_string((*last)->records) +
               " records, it holds " + std::to_string(digests_.size()) + ")";
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// A step

// The part of the state recorded last and the part of the register now
// that differ: records [p, n - t) of the one and [p, m - t) of the other,
// where the first p and the last t records are alike in both.
struct history_watcher::middle {
    std::uint64_t p = 0;
    std::uint64_t t = 0;
    std::uint64_t n = 0;  // records recorded last
    std::uint64_t m = 0;  // records now
    std::uint64_t old_count() const { return n - t - p; }
    std::uint64_t new_count() const { return m - t - p; }
};

namespace {

// The state's part in between, from the history: its images written to a
// scratch file for the diff engine, their numbers and their places.
class old_part {
public:
    explicit old_part(unique_file file) : file_(std::move(file)) {}

    // Appends the living images with places from `from` to `to`.
    std::optional<failure> add(history& h, std::int64_t from, std::int64_t to) {
        std::vector<rcrd> images;
        auto failed = h.each_living_image_between(from, to, [&](std::int64_t image, std::int64_t place, const rcrd& r) {
            images_.push_back(image);
            places_.push_back(place);
            ids_.emplace_back(stored_id(r));
            digests_.push_back(record_digest(r));
            images.push_back(r);
        });
        if (failed) return failed;
        if (auto unwritten = write_all(file_, images.data(), images.size() * record_size)) return failure(*unwritten);
        return std::nullopt;
    }

    const unique_file& file() const { return file_; }
    std::size_t size() const { return images_.size(); }
    std::int64_t image(std::size_t i) const { return images_[i]; }
    std::int64_t place(std::size_t i) const { return places_[i]; }
    const std::string& id(std::size_t i) const { return ids_[i]; }
    std::uint64_t digest(std::size_t i) const { return digests_[i]; }

private:
    unique_file file_;
    std::vector<std::int64_t> images_;
    std::vector<std::int64_t> places_;
    std::vector<std::string> ids_;
    std::vector<std::uint64_t> digests_;
};

}  // namespace

// A record added or moved in this step, which gets its place once all the
// records kept in order have theirs.
struct history_watcher::fresh_record {
    std::uint64_t at;  // in the new part, from 0
    std::int64_t image;
};

// What a step works with, from its snapshot to its commit.
struct history_watcher::step_context {
    const register_snapshot& now;
    middle part;
    old_part before;
    std::optional<history::step_writer> writer;
    std::vector<std::int64_t> new_places;  // the new part's, -1 until known
    std::int64_t lower = 0;                // the place before the part (0: none)
    std::optional<std::int64_t> upper;     // the place after it (none: the end)
    bool no_room = false;                  // two neighbours without room between them
};

result<std::optional<history_step>> history_watcher::record_step(step_kind kind,
                                                                 std::optional<change_author> author) {
    io_error error;
    auto now = register_snapshot::take(error);
    // No register (removed, or renamed away): nothing to record, not a
    // register emptied.
    register_absent_ = !now && error.call == "open" && error.error == ENOENT;
    if (register_absent_) return std::optional<history_step>{};
    if (!now) return failure(error);
    if (on_snapshot_) on_snapshot_(author);
    if (now->whole_records() > register_diff::most_records) {
        return failure("filename holds more records than the history can follow");
    }
    auto recorded = try_step(kind, author, now);
    if (!recorded) return recorded.why();
    if (!recorded->no_room) return recorded->step;
    // Two neighbours without room between them: new places for all, then
    // the same step again.
    if (auto failed = history_.renumber_places(place_gap)) return *failed;
    if (auto failed = load()) return *failed;
    recorded = try_step(kind, author, now);
    if (!recorded) return recorded.why();
    if (recorded->no_room) return failure("too many records put in one place of the register at once for the history");
    return recorded->step;
}

result<history_watcher::step_try> history_watcher::try_step(step_kind kind, const std::optional<change_author>& author,
                                                            std::optional<register_snapshot>& held) {
    const register_snapshot& now = *held;
    const micro_time time = time_now();
    if (auto failed = digest_all(now, next_digests_)) return *failed;
    const middle part = middle_of_step();
    if (part.n == part.m && part.p == part.n && has_steps_) return step_try{};
    if (!has_steps_) kind = step_kind::first;

    auto scratch = scratch_file_beside(history_.path());
    if (!scratch) return scratch.why();
    step_context step{now, part, old_part(std::move(*scratch)), std::nullopt, {}, 0, std::nullopt, false};
    if (auto failed = fetch_old(step, part.p, part.n - part.t)) return *failed;
    if (auto failed = keep_the_end_matched(step)) return *failed;
    step.lower = step.part.p > 0 ? places_[step.part.p - 1] : 0;
    if (step.part.t > 0) step.upper = places_[step.part.n - step.part.t];
    step.new_places.assign(step.part.new_count(), -1);

    // What the watcher found on its first run or at a restart, no one is
    // known to have made.
    auto writer = history_.begin_step(kind, time, part.m, kind == step_kind::change ? author : std::nullopt);
    if (!writer) return writer.why();
    step.writer.emplace(std::move(*writer));
    // The first step and a large one (a large import) show their progress.
    std::optional<progress> meter;
    if (kind == step_kind::first || part.new_count() >= records_of_a_large_step) {
        // Added records are counted as they are stored, else the diff
        // engine counts the records of both parts.
        const std::uint64_t counted = part.new_count() + step.before.size();
        meter.emplace("watch: recording the records", counted);
    }
    auto failed = step.before.size() == 0 ? record_additions(step) : record_differences(step);
    if (failed) return *failed;
    if (step.no_room) return step_try{std::nullopt, true};
    // Every record needed is read: the session's adds and edits need not
    // wait for the commit.
    held.reset();
    if (meter) meter->stage("watch: committing the step", 0, "");
    if (auto uncommitted = step.writer->commit()) return *uncommitted;
    // A large step's log is folded back at once (the time is small beside
    // the step's), so that no stop right after it waits for that.
    if (meter) {
        if (auto folded = history_.fold_log_in_passing(); !folded) return folded.why();
    }
    meter.reset();
    take_in(step);
    auto last = history_.last_step();
    if (!last) return last.why();
    return step_try{*last, false};
}

history_watcher::middle history_watcher::middle_of_step() const {
    const std::vector<std::uint64_t>& now = next_digests_;
    middle part;
    part.n = digests_.size();
    part.m = now.size();
    const std::uint64_t alike = std::min(part.n, part.m);
    while (part.p < alike && digests_[part.p] == now[part.p]) ++part.p;
    while (part.t < alike - part.p && digests_[part.n - 1 - part.t] == now[part.m - 1 - part.t]) ++part.t;
    if (part.t > 0 && part.old_count() + part.new_count() > most_records_between_for_an_end) part.t = 0;
    return part;
}

std::optional<failure> history_watcher::fetch_old(step_context& step, std::uint64_t from, std::uint64_t to) {
    if (from == to) return std::nullopt;
    old_part& before = step.before;
    const std::size_t had = before.size();
    if (auto failed = before.add(history_, places_[from], places_[to - 1])) return failed;
    bool same = before.size() - had == to - from;
    for (std::size_t i = had; same && i < before.size(); ++i) same = before.digest(i) == digests_[from + (i - had)];
    if (same) return std::nullopt;
    return history_.path() + " does not hold the register as the watcher last recorded it";
}

std::optional<failure> history_watcher::keep_the_end_matched(step_context& step) {
    middle& part = step.part;
    if (part.t == 0) return std::nullopt;
    std::unordered_map<std::string, std::int64_t> balance;
    for (std::size_t i = 0; i < step.before.size(); ++i) --balance[step.before.id(i)];
    auto counted = each_record(step.now, part.p, part.m - part.t,
                               [&](const rcrd& r) { ++balance[std::string(stored_id(r))]; });
    if (counted) return counted;
    std::uint64_t end_from = part.n - part.t;  // the common end's first record in the old state
    for (const auto& [id, difference] : balance) {
        if (difference == 0) continue;
        auto last = history_.last_living_place(id);
        if (!last) return last.why();
        if (!*last || **last < places_[end_from]) continue;
        const auto at = std::lower_bound(places_.begin(), places_.end(), **last) - places_.begin();
        end_from = std::max(end_from, static_cast<std::uint64_t>(at) + 1);
    }
    if (end_from == part.n - part.t) return std::nullopt;
    const std::uint64_t had_end = part.n - part.t;
    part.t = part.n - end_from;
    return fetch_old(step, had_end, part.n - part.t);
}

std::optional<failure> history_watcher::record_additions(step_context& step) {
    const middle& part = step.part;
    const auto spacing = spacing_between(step.lower, step.upper, part.new_count());
    if (!spacing) {
        step.no_room = true;
        return std::nullopt;
    }
    if (step.writer->number() == 1 && step.lower == 0) {
        // The whole register into a new history, in large pieces.
        for (std::size_t j = 0; j < step.new_places.size(); ++j) {
            step.new_places[j] = static_cast<std::int64_t>(j + 1) * *spacing;
        }
        return step.writer->store_first_step(step.now.file(), static_cast<off_t>(part.p * record_size),
                                             static_cast<off_t>((part.m - part.t) * record_size), *spacing);
    }
    std::optional<failure> failed;
    std::size_t j = 0;
    auto stored = each_record(step.now, part.p, part.m - part.t, [&](const rcrd& r) {
        step.new_places[j] = step.lower + static_cast<std::int64_t>(j + 1) * *spacing;
        progress_count(1);
        if (!failed) {
            auto image = step.writer->add_image(step.new_places[j], r);
            if (!image) failed = image.why();
        }
        ++j;
    });
    if (stored) return stored;
    if (failed) return failed;
    return step.writer->add_births(part.p + 1);
}

std::optional<failure> history_watcher::record_differences(step_context& step) {
    const middle& part = step.part;
    old_part& before = step.before;
    history::step_writer& writer = *step.writer;
    std::vector<fresh_record> fresh;
    std::vector<bool> vacated(before.size(), false);
    std::unordered_map<std::string, std::uint32_t> counts_before;
    // How many records of the ID lie before the part, alike in both.
    auto occurrences_before = [&](std::string_view id) -> result<std::uint32_t> {
        if (part.p == 0) return std::uint32_t{0};
        auto known = counts_before.find(std::string(id));
        if (known != counts_before.end()) return known->second;
        auto count = history_.living_before(id, places_[part.p]);
        if (count) counts_before.emplace(std::string(id), *count);
        return count;
    };
    auto store = [&](const record_change& c) -> std::optional<failure> {
        auto before_part = occurrences_before(c.id);
        if (!before_part) return before_part.why();
        const std::size_t o = c.old_record ? c.old_record - 1 : 0;
        stored_change change{c.kind,
                             c.id,
                             c.occurrence + *before_part,
                             c.old_record ? c.old_record + part.p : 0,
                             c.new_record ? c.new_record + part.p : 0,
                             c.old_record ? before.image(o) : 0,
                             0};
        if (c.old_image) {
            if (auto retired = writer.retire(change.old_image)) return retired;
        }
        const bool takes_a_new_place = c.kind == change_kind::added || c.moved;
        if (c.new_image) {
            auto image = writer.add_image(takes_a_new_place ? -1 : before.place(o), *c.new_image);
            if (!image) return image.why();
            change.new_image = *image;
            if (takes_a_new_place) fresh.push_back({c.new_record - 1, *image});
        }
        if (c.old_image && (c.kind == change_kind::removed || c.moved)) vacated[o] = true;
        return writer.add_change(change);
    };
    register_diff diff({before.file(), 0, static_cast<off_t>(before.size() * record_size)},
                       {step.now.file(), static_cast<off_t>(part.p * record_size),
                        static_cast<off_t>((part.m - part.t) * record_size)},
                       {true, true});
    std::optional<failure> failed;
    auto walked = diff.run([&](const record_change& c) {
        failed = store(c);
        return !failed;
    });
    if (walked) return failure(*walked);
    if (failed) return failed;
    return place_fresh_records(step, fresh, vacated);
}

std::optional<failure> history_watcher::place_fresh_records(step_context& step, const std::vector<fresh_record>& fresh,
                                                            const std::vector<bool>& vacated) {
    std::vector<std::int64_t>& places = step.new_places;
    // The records kept in order take their old places, in order.
    std::size_t o = 0;
    std::size_t f = 0;
    for (std::size_t j = 0; j < places.size(); ++j) {
        if (f < fresh.size() && fresh[f].at == j) {
            ++f;
            continue;
        }
        while (o < vacated.size() && vacated[o]) ++o;
        if (o == vacated.size()) return failure("the history's watcher lost count of the records kept in order");
        places[j] = step.before.place(o++);
    }
    // Each run of fresh ones goes between its neighbours.
    for (std::size_t j = 0; j < places.size();) {
        if (places[j] != -1) {
            ++j;
            continue;
        }
        std::size_t end = j;
        while (end < places.size() && places[end] == -1) ++end;
        const std::int64_t below = j > 0 ? places[j - 1] : step.lower;
        const auto above = end < places.size() ? std::optional<std::int64_t>(places[end]) : step.upper;
        const auto spacing = spacing_between(below, above, end - j);
        if (!spacing) {
            step.no_room = true;
            return std::nullopt;
        }
        for (std::size_t k = j; k < end; ++k) places[k] = below + static_cast<std::int64_t>(k - j + 1) * *spacing;
        j = end;
    }
    for (const fresh_record& r : fresh) {
        if (auto moved = step.writer->move_image(r.image, places[r.at])) return moved;
    }
    return std::nullopt;
}

void history_watcher::take_in(const step_context& step) {
    const middle& part = step.part;
    places_.erase(places_.begin() + static_cast<std::ptrdiff_t>(part.p),
                  places_.begin() + static_cast<std::ptrdiff_t>(part.n - part.t));
    places_.insert(places_.begin() + static_cast<std::ptrdiff_t>(part.p), step.new_places.begin(),
                   step.new_places.end());
    digests_.swap(next_digests_);
    has_steps_ = true;
}

std::optional<failure> history_watcher::hand_over(const history_step& step) {
    if (!applier_) return std::nullopt;
    return applier_->apply(history_, step);
}

// ---------------------------------------------------------------------------
// Watching

namespace {

// What inotify reports of the register directory: `filename` written in
// place (an add, an edit), or made, renamed into place or away, removed
// (a first add, a deletion, an import, a restore); and the author mark put
// in place or removed.
constexpr std::uint32_t written_in_place = IN_MODIFY;
constexpr std::uint32_t replaced = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
constexpr std::uint32_t directory_gone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// The mark behind a change of author: none when it is not known.
using mark_seen = std::shared_ptr<const author_reading>;

// One thing seen, in the order the events came: `filename` changed, or
// the mark of who is changing it did: put in place, with the mark as read
// when that is known, or removed by its writer.
struct seen {
    enum class what { written, replaced, author } kind;
    mark_seen mark;
    bool removed = false;
};

struct events_read {
    std::vector<seen> items;
    bool gone = false;  // the register directory
    bool has_author_change() const {
        return std::any_of(items.begin(), items.end(), [](const seen& s) { return s.kind == seen::what::author; });
    }
};

// Every event queued so far. Events lost (the queue overflowed) count as a
// replaced register between two changes of author, the first unknown.
events_read read_events(int fd) {
    alignas(inotify_event) char buffer[64 * 1024];
    events_read found;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return found;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            found.gone |= (event->mask & directory_gone) != 0;
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                found.items.push_back({seen::what::author, {}});
                found.items.push_back({seen::what::replaced, {}});
                found.items.push_back({seen::what::author, {}});
            }
            if (event->len == 0) continue;
            const bool is_register = std::strcmp(event->name, records_file_name) == 0;
            const bool is_mark = std::strcmp(event->name, author_file_name) == 0;
            if (is_register && (event->mask & written_in_place) != 0) found.items.push_back({seen::what::written, {}});
            if (is_register && (event->mask & replaced) != 0) found.items.push_back({seen::what::replaced, {}});
            // A mark put (renamed into place), or removed by its writer.
            if (is_mark && (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
                found.items.push_back({seen::what::author, {}});
            }
            if (is_mark && (event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
                found.items.push_back({seen::what::author, {}, true});
            }
        }
    }
}

// The events seen and not yet taken in, in order, each change of author
// with the mark as read. The mark is read once its event is in, and that
// reading is believed only when no later change of the mark came
// meanwhile: the one before keeps none.
class pending_events {
public:
    explicit pending_events(int fd) : fd_(fd) {}

    void take_queued() {
        events_read batch = read_events(fd_);
        while (batch.has_author_change()) {
            auto mark = std::make_shared<const author_reading>(read_author_mark());
            events_read after = read_events(fd_);
            if (!after.has_author_change()) last_author_change(batch).mark = std::move(mark);
            append(batch);
            batch = std::move(after);
        }
        append(batch);
    }

    bool empty() const { return items_.empty(); }
    bool directory_gone() const { return gone_; }
    const seen& front() const { return items_.front(); }
    void pop() { items_.pop_front(); }

    // The changes of `filename` up to the next change of author, taken out;
    // whether there were any.
    bool take_changes() {
        bool any = false;
        while (!items_.empty() && items_.front().kind != seen::what::author) {
            items_.pop_front();
            any = true;
        }
        return any;
    }
    // Whether the first change of author held is a mark's removal by its
    // writer.
    bool next_author_change_is_a_removal() const {
        auto author = std::find_if(items_.begin(), items_.end(),
                                   [](const seen& s) { return s.kind == seen::what::author; });
        return author != items_.end() && author->removed;
    }
    // Whether a change of `filename` is held after a change of author.
    bool changes_after_an_author_change() const {
        auto author = std::find_if(items_.begin(), items_.end(),
                                   [](const seen& s) { return s.kind == seen::what::author; });
        return std::any_of(author, items_.end(), [](const seen& s) { return s.kind != seen::what::author; });
    }
    // Whether a file was renamed into place among the changes at the
    // front, before any change of author.
    bool replaced_at_front() const {
        for (const seen& s : items_) {
            if (s.kind == seen::what::author) return false;
            if (s.kind == seen::what::replaced) return true;
        }
        return false;
    }

private:
    static seen& last_author_change(events_read& batch) {
        return *std::find_if(batch.items.rbegin(), batch.items.rend(),
                             [](const seen& s) { return s.kind == seen::what::author; });
    }
    void append(const events_read& batch) {
        items_.insert(items_.end(), batch.items.begin(), batch.items.end());
        gone_ |= batch.gone;
    }

    int fd_;
    std::deque<seen> items_;
    bool gone_ = false;
};

// The signals that end the watcher, taken from a descriptor between steps
// instead of where they land.
class stop_signals {
public:
    stop_signals() {
        sigemptyset(&set_);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, sig);
        sigprocmask(SIG_BLOCK, &set_, &before_);
        fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    // The mask is put back only once a signal taken is consumed, else it
    // would land as the mask lifts.
    ~stop_signals() {
        if (fd_ >= 0) close(fd_);
        sigprocmask(SIG_SETMASK, &before_, nullptr);
    }
    int fd() const { return fd_; }
    // Whether a stopping signal came; it is taken from the descriptor.
    bool taken() const {
        signalfd_siginfo info;
        return read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
    }

private:
    sigset_t set_, before_;
    int fd_ = -1;
};

}  // namespace

std::optional<failure> history_watcher::watch(const std::function<void(const history_step&)>& ready,
                                              const sayer& say) {
    stop_signals stop;
    if (stop.fd() < 0) return failure(io_error{"a signal descriptor", "open", errno});
    // Watching starts before the state is compared, so that no change
    // falls between the two.
    unique_file events(inotify_init1(IN_NONBLOCK | IN_CLOEXEC), "inotify");
    if (!events) return failure(io_error{"inotify", "open", errno});
    if (inotify_add_watch(events.fd(), ".", written_in_place | replaced | IN_ONLYDIR) < 0) {
        return failure(io_error{"the register directory", "watch", errno});
    }
    pending_events pending(events.fd());
    mark_seen author_now = std::make_shared<const author_reading>(read_author_mark());
    // Once the snapshot is taken, no add or edit can write until it goes,
    // and every one that wrote before is in it: the events of this step's
    // author taken in now are spent. A file renamed into place meanwhile
    // is not, and calls for a step again. No one author made the step when
    // changes seen after a change of author may be in the snapshot too, or
    // when the author's writer let go of its mark without removing it (it
    // was killed, and the changes may be anyone's).
    bool step_again = false;
    on_snapshot_ = [&](std::optional<change_author>& author) {
        const bool writer_gone = author && !author_now->still_held();
        const bool front_is_this_step = pending.empty();
        pending.take_queued();
        if (front_is_this_step) {
            step_again |= pending.replaced_at_front();
            pending.take_changes();
        }
        if (writer_gone && !pending.next_author_change_is_a_removal()) author.reset();
        if (pending.changes_after_an_author_change()) author.reset();
    };
    bool said_absent = false;
    // The write-ahead log is folded into the file while nothing happens
    // (a reader may hold part of it back: tried again, less and less
    // often), so that a stop finds nothing to fold.
    int fold_in = first_fold_ms;  // -1: folded
    auto record_and_hand_over = [&]() -> std::optional<failure> {
        do {
            step_again = false;
            auto step = record_step(step_kind::change, author_now ? author_now->author() : std::nullopt);
            if (!step) return step.why();
            if (*step) {
                fold_in = first_fold_ms;
                if (auto failed = hand_over(**step)) return failed;
            }
            // A register that is gone is waited for: said once, and once
            // when it is back (after its step, if it came back changed).
            if (register_absent_ != said_absent) {
                said_absent = register_absent_;
                say(said_absent ? absent_sentence() : back_sentence());
            }
        } while (step_again);
        return std::nullopt;
    };

    if (auto failed = load()) return failed;
    auto caught_up = record_step(step_kind::missed);
    if (!caught_up) return caught_up.why();
    if (register_absent_) return failure(register_missing().value_or("no register here"));
    if (*caught_up) {
        if (auto failed = hand_over(**caught_up)) return failed;
    }
    if (applier_) {
        if (auto failed = applier_->start(history_)) return failed;
    }
    auto last = history_.last_step();
    if (!last) return last.why();
    ready(**last);

    for (;;) {
        pollfd watched[] = {{stop.fd(), POLLIN, 0}, {events.fd(), POLLIN, 0}};
        int wait_ms = -1;
        if (applier_) wait_ms = applier_->retry_in_ms().value_or(-1);
        if (fold_in >= 0 && (wait_ms < 0 || fold_in < wait_ms)) wait_ms = fold_in;
        const bool idle = !step_again && pending.empty();
        const int ready_fds = poll(watched, 2, idle ? wait_ms : 0);
        if (ready_fds < 0) {
            if (errno == EINTR) continue;
            return failure(io_error{"inotify", "poll", errno});
        }
        if ((watched[0].revents & POLLIN) && stop.taken()) return std::nullopt;
        if (applier_ && applier_->retry_in_ms() == 0) {
            if (auto failed = applier_->retry(history_)) return failed;
        }
        if (ready_fds == 0 && idle && fold_in >= 0) {
            auto folded = history_.fold_log_in_passing();
            if (!folded) return folded.why();
            fold_in = *folded ? -1 : std::min(fold_in * 2, last_fold_ms);
        }
        pending.take_queued();
        // Each author's changes in turn: those seen before a change of the
        // mark are a step of their own.
        for (;;) {
            if (pending.directory_gone()) {
                return failure("the register directory was moved or removed; the watcher stops");
            }
            if (pending.take_changes() || step_again) {
                if (auto failed = record_and_hand_over()) return failed;
                continue;
            }
            if (pending.empty()) break;
            author_now = pending.front().mark;
            pending.pop();
        }
    }
}

std::string history_watcher::absent_sentence() const {
    return std::string(records_file_name) + " is gone from " + register_directory() +
           "; the watcher records nothing until a register is there again";
}

std::string history_watcher::back_sentence() {
    auto last = history_.last_step();
    const std::uint64_t steps = last && *last ? (*last)->number : 0;
    return std::string(records_file_name) + " is back in " + register_directory() + "; the history holds " +
           plural(steps, "step", "steps") + ", the last with " + plural(records(), "record", "records");
}
