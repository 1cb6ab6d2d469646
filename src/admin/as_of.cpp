/*
 * Opens a register's history, makes sure it belongs to this register, and rebuilds from it the
 * register as it stood at a given time. register_to_read chooses between a snapshot of the present
 * register and register_as_of, which opens the history, finds the step, rebuilds into a scratch
 * file and takes a snapshot of that. The ownership check comes before any step is looked up, so
 * another register's records are never rebuilt. Failures travel up as values until take_snapshot
 * or register_to_read reports them.
 */
#include "as_of.hpp"

#include "base/messages.hpp"
#include "base/output.hpp"
#include "base/progress.hpp"
#include "base/register_files.hpp"
#include "base/register_identity.hpp"
#include "text.hpp"
#include "time/instants.hpp"

namespace {

failure another_registers(const history& h, const std::string& owner, const std::optional<std::string>& mine) {
    const std::string ours = mine ? this_register(*mine) : "the register in " + register_directory() + ", which has none";
    return h.path() + " is the history of another register (identity " + owner + "), not of " + ours +
           "; it is left as it is";
}

}  // namespace

// Empty means the history names this identity; a failure means it could not be read or claimed, or
// names another register.
std::optional<failure> tie_to_this_register(history& h, const std::string& identity) {
    auto owner = h.owner();
    if (!owner) return owner.why();
    if (!*owner) {
        if (auto failed = h.claim(identity)) return failed;
        // The owner is read back after the claim, not assumed: the sentence is said only if the
        // history now names this identity, and another name is refused below.
        owner = h.owner();
        if (!owner) return owner.why();
        if (*owner == identity) {
            report_safely(h.path() + " named no register (it was made before histories named theirs); it is now the "
                          "history of " + this_register(identity));
        }
    }
    if (*owner != identity) return another_registers(h, **owner, identity);
    return std::nullopt;
}

result<history> open_history_of_this_register(const std::string& path) {
    auto h = history::open_for_reading(path);
    if (!h) return h.why();
    auto owner = h->owner();
    if (!owner) return owner.why();
    // A history naming no register that may not be written is read as it is.
    if (!*owner && !h->writable()) return h;
    // Only a history to be tied makes this register's identity.
    std::optional<std::string> mine;
    if (*owner) {
        auto found = existing_identity();
        if (!found) return found.why();
        mine = *found;
    } else {
        // Where this register's identity cannot be made, it is read as it is.
        auto made = register_identity();
        if (!made) return h;
        mine = *made;
    }
    // Only the branch for a history with an owner can leave mine empty, so **owner has a value
    // here.
    if (!mine) return another_registers(*h, **owner, std::nullopt);
    if (auto refused = tie_to_this_register(*h, *mine)) return *refused;
    return h;
}

result<history_step> step_as_of(history& h, const as_of_settings& settings) {
    auto span = read_time(settings.time);
    if (!span) return span.why();
    auto step = h.step_before(span->to);
    if (!step) return step.why();
    if (*step) return **step;
    // No step lies before the end of TIME. The first step tells an empty history from one that
    // begins later.
    auto first = h.first_step();
    if (!first) return first.why();
    if (!*first) return failure(h.path() + " holds no step yet");
    const history_step& earliest = **first;
    return failure(h.path() + " begins at " + utc_text(earliest.time) + " (step " +
                   std::to_string(earliest.number) + "): nothing is recorded as of " + echoed(settings.time));
}

result<rebuilt_register> register_as_of(const as_of_settings& settings) {
    auto h = open_history_of_this_register(settings.history);
    if (!h) return h.why();
    auto step = step_as_of(*h, settings);
    if (!step) return step.why();
    auto file = scratch_file_beside(settings.history);
    if (!file) return file.why();
    {
        // The meter lives only in this block, so it is gone before the closing sentence is
        // reported.
        progress meter("rebuilding the register as of " + shown_safely(settings.time), step->records);
        if (auto failed = h->rebuild(*step, *file)) return *failed;
    }
    io_error error;
    // The snapshot takes over the scratch file; file must not be used after this.
    auto snapshot = register_snapshot::take(error, std::move(*file));
    if (!snapshot) return failure(error);
    const std::string name = "the register as of " + echoed(settings.time);
    report_safely(name + " is step " + std::to_string(step->number) + " of " + settings.history + ", recorded " +
                  utc_text(step->time) + ", " + plural(step->records, "record", "records"));
    return rebuilt_register{std::move(*snapshot), *step, name};
}

std::optional<register_snapshot> take_snapshot() {
    io_error error;
    auto snapshot = register_snapshot::take(error);
    if (snapshot) return snapshot;
    // A sentence from register_missing takes precedence over the plain I/O error.
    report_safely(register_missing().value_or(error.message()));
    return snapshot;
}

std::optional<register_snapshot> register_to_read(const as_of_settings& settings) {
    if (!settings.given()) return take_snapshot();
    auto rebuilt = register_as_of(settings);
    if (!rebuilt) {
        report_safely(rebuilt.why().sentence);
        return std::nullopt;
    }
    // Only the snapshot goes on; the step and name were already reported by register_as_of.
    return std::move(rebuilt->snapshot);
}
