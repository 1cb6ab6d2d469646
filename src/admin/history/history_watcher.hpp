// The watcher: records every change of the register into its history
// (history.hpp), one step per change it sees.
//
// It keeps, per record of the state it recorded last, the digest of the
// record's image and the image's place; that is all it holds of the
// register (16 bytes a record, and 8 more for the digests of a step). At each step it reads the register once as
// a snapshot, as the other readers do, digesting every record: the records
// alike from the start and from the end (by place and by digest) are no
// change, and what lies between is compared by the diff engine
// (register_diff.hpp) with the images the history holds for it, under the
// rules that count every byte and every place. For an add, an edit or a
// deletion of one ID that part is a record or a few, so a step costs about
// one read of the register, whatever its size.
//
// The common end is taken only while it cannot change how the engine
// would match records: an ID whose count differs between the two parts
// between (a record of it added or removed there) must have no record in
// the common end, else the end is cut back to after its last one.
//
// Places: records keep theirs while they stay in order; a record added or
// moved gets one between its neighbours' (after the last record's, a fixed
// gap on). When two neighbours have no room left between them, every
// image is given a new place first (history::renumber_places).
//
// The watcher never writes `filename` and never takes the session lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "history/history.hpp"

// Takes each step once it is committed to the history: a copy kept in
// step elsewhere (a database mirroring the register) applies it there.
class step_applier {
public:
    virtual ~step_applier() = default;
    // Once the watcher has caught up with the register (recorded what
    // changed while it was not running), before it watches: the applier
    // brings what it keeps up to the history's last step, reading the steps
    // it has not applied with history::each_step and each_change.
    virtual std::optional<failure> start(history&) { return std::nullopt; }
    // Each step in order, once committed; its changes are read with
    // history::each_change. What the applier cannot do now it says and
    // catches up with at a later step; a failure it returns (from any of
    // these) is a refusal that ends the watcher.
    virtual std::optional<failure> apply(history& h, const history_step& step) = 0;
    // When the applier is behind (what it keeps was out of reach), the
    // milliseconds until it wants to try again, 0 when that time has come;
    // none while it is up to date. The watcher then calls retry() between
    // steps, also when the register does not change.
    virtual std::optional<int> retry_in_ms() const { return std::nullopt; }
    virtual std::optional<failure> retry(history&) { return std::nullopt; }
};

class history_watcher {
public:
    explicit history_watcher(history& h, step_applier* applier = nullptr) : history_(h), applier_(applier) {}

    // The state recorded last, from the history.
    std::optional<failure> load();
    // The register as it stands now against the state recorded last: the
    // difference as one step (of the kind given; the first step of a new
    // history is `first`) by the author given, or nothing when nothing
    // changed. A new history always gets its first step. Where there is no
    // register (it was removed) nothing is recorded, and register_absent()
    // says so.
    result<std::optional<history_step>> record_step(step_kind kind,
                                                    std::optional<change_author> author = std::nullopt);
    bool register_absent() const { return register_absent_; }

    // Records what changed while no watcher ran, then a step for each
    // change inotify reports of `filename` in the register directory (the
    // working directory), until SIGINT, SIGTERM or SIGHUP, which end it
    // after the step in hand. `ready` is told once it watches; `say` gets
    // what the operator is to know meanwhile (the register gone, and back
    // again). Refused when there is no register to begin with.
    //
    // Each step's author is the one the register directory's mark
    // (author_mark.hpp) named when its changes were seen: the marks' own
    // changes are reported in the same order as the register's, and the
    // changes seen before a new mark are recorded as a step of their own,
    // by the author before it. Only when the register holds, by the time
    // that step reads it, changes seen after the new mark too (the watcher
    // fell behind by a whole change of author) is the step's author
    // unknown; and so are the changes made while no watcher ran.
    std::optional<failure> watch(const std::function<void(const history_step&)>& ready,
                                 const sayer& say);

    // Records in the state recorded last.
    std::size_t records() const { return digests_.size(); }

private:
    struct middle;
    struct step_context;
    struct fresh_record;
    // A step's phases: the register's records digested, the part between
    // the common start and end found and fetched from the history (the end
    // cut back where the engine would match otherwise), the difference
    // recorded, the records added or moved put in their places, the state
    // kept. The step recorded (none when nothing changed), or `no_room`
    // when two neighbours have none between them. The snapshot is let go
    // before the commit, unless there was no room.
    struct step_try {
        std::optional<history_step> step;
        bool no_room = false;
    };
    result<step_try> try_step(step_kind kind, const std::optional<change_author>& author,
                              std::optional<register_snapshot>& now);
    middle middle_of_step() const;
    std::optional<failure> fetch_old(step_context& step, std::uint64_t from, std::uint64_t to);
    std::optional<failure> keep_the_end_matched(step_context& step);
    std::optional<failure> record_additions(step_context& step);
    std::optional<failure> record_differences(step_context& step);
    std::optional<failure> place_fresh_records(step_context& step, const std::vector<fresh_record>& fresh,
                                               const std::vector<bool>& vacated);
    void take_in(const step_context& step);
    std::optional<failure> hand_over(const history_step& step);
    std::string absent_sentence() const;
    std::string back_sentence();

    history& history_;
    step_applier* applier_;
    // Told once a step's snapshot is taken, with the step's author, which
    // it may find unknown after all.
    std::function<void(std::optional<change_author>&)> on_snapshot_;
    bool has_steps_ = false;
    bool register_absent_ = false;  // at the last look
    std::vector<std::uint64_t> digests_;  // per record of the state recorded last
    std::vector<std::int64_t> places_;    // its image's place, ascending
    std::vector<std::uint64_t> next_digests_;  // the register's now, during a step
};
