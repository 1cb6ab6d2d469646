#include "sites/site_mirror.hpp"

#include <algorithm>
#include <charconv>

#include "base/messages.hpp"
#include "exchange/text_encoding.hpp"
#include "sites/site_rows.hpp"
#include "sites/site_table.hpp"

namespace {

constexpr std::chrono::milliseconds first_pause{250};
constexpr std::chrono::milliseconds longest_pause{30'000};

// The number at the start of `text`, and the rest after it.
template <typename Number>
bool take_number(std::string_view& text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

}  // namespace

site_mirror::site_mirror(table_destination to, std::string identity, sayer say)
    : to_(std::move(to)),
      identity_(std::move(identity)),
      say_(std::move(say)),
      text_(record_text::form::utf8, text_converter::open(to_.encoding, text_converter::direction::to_utf8)) {}

std::optional<failure> site_mirror::start(history& h) {
    bring_up_to_date(h);
    return refused_;
}

std::optional<failure> site_mirror::apply(history& h, const history_step&) {
    // Behind, the mirror waits for its pause to end rather than trying at
    // every step; waiting for records to be mended, until they may be.
    if (!behind_ && (!waiting_ || may_be_mended(h))) bring_up_to_date(h);
    return refused_;
}

std::optional<int> site_mirror::retry_in_ms() const {
    if (!behind_) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_try_ - clock::now());
    // Rounded up, so that a wait never ends just before its time.
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count() + 1));
}

std::optional<failure> site_mirror::retry(history& h) {
    bring_up_to_date(h);
    return refused_;
}

std::string site_mirror::where() const {
    return "site " + to_.site + " of table " + to_.table_name() +
           (connection_ ? " in " + server_name(connection_.get()) : std::string());
}

// Failures are said once for as long as they last; a connection kept from
// before that fails (the server restarted meanwhile) is made anew at once.
void site_mirror::bring_up_to_date(history& h) {
    const bool kept = connection_ != nullptr;
    first_unsent_.reset();
    auto failed = catch_up(h);
    if (refused_) return;
    if (failed && kept && !unsent_) {
        connection_.reset();
        failed = catch_up(h);
    }
    if (!failed) {
        if (behind_ || waiting_) say_(where() + " has caught up with step " + std::to_string(applied_));
        behind_ = false;
        waiting_.reset();
        return;
    }
    if (unsent_) {
        // Not the server's doing: said once, and tried again once mended.
        const bool said = waiting_.has_value();
        waiting_ = unsendable{waiting_ ? waiting_->step : first_unsent_.value_or(applied_ + 1), *unsent_};
        if (!said) say_(waiting_sentence());
        behind_ = false;
        return;
    }
    connection_.reset();
    if (!behind_) {
        say_(failed->sentence + "; the watcher goes on recording, and tries again to bring " + where() + " up to date");
        pause_ = first_pause;
    } else {
        pause_ = std::min(pause_ * 2, longest_pause);
    }
    behind_ = true;
    next_try_ = clock::now() + pause_;
}

// Whether every record named as not sendable is now gone or sendable, in
// the register as of the last step.
bool site_mirror::may_be_mended(history& h) {
    auto last = h.last_step();
    if (!last || !*last) return false;
    field_values values;
    bool mended = true;
    for (const invalid_text_records::entry& e : waiting_->records.first()) {
        auto failed = h.each_record_at(**last, e.stored_id, [&](const rcrd& r) {
            mended = mended && !text_.prepare(r, values);
        });
        if (failed || !mended) return false;
    }
    return true;
}

std::string site_mirror::waiting_sentence() const {
    const invalid_text_records& records = waiting_->records;
    const invalid_text_records::entry& e = records.first().front();
    std::string text = "record " + std::to_string(e.number) + ", ID \"" + e.id + "\": " +
                       std::string(record_fields[e.field].name) + " is not valid " +
                       (to_.encoding.empty() ? "UTF-8" : to_.encoding);
    if (records.count() > 1) text += ", and " + plural(records.count() - 1, "more record", "more records");
    text += "; the mirror of " + where() + " waits at step " + std::to_string(waiting_->step) + " until ";
    text += records.count() > 1 ? "they are mended" : "it is mended";
    if (records.utf8_too || text_.saw_utf8()) return text + " (" + std::string(mixed_text_advice()) + ")";
    return text + (to_.encoding.empty() ? " or --encoding is given" : "");
}

// ---------------------------------------------------------------------------
// The site's position: "mirror ORIGIN step NUMBER TIME[ ENCODING]".

std::string site_mirror::token_of(const history_step& step) const {
    return "mirror " + std::to_string(origin_) + " step " + std::to_string(step.number) + " " +
           std::to_string(step.time) + (to_.encoding.empty() ? "" : " " + to_.encoding);
}

std::optional<site_mirror::position> site_mirror::position_in(const std::string& token) const {
    const std::string prefix = "mirror " + std::to_string(origin_) + " step ";
    std::string_view rest = token;
    if (!rest.starts_with(prefix)) return std::nullopt;
    rest.remove_prefix(prefix.size());
    position at{};
    if (!take_number(rest, at.number) || !rest.starts_with(' ')) return std::nullopt;
    rest.remove_prefix(1);
    if (!take_number(rest, at.time)) return std::nullopt;
    if (rest != (to_.encoding.empty() ? "" : " " + to_.encoding)) return std::nullopt;
    return at;
}

// ---------------------------------------------------------------------------

// The steps after `at` up to `last`, oldest first; none when the history
// holds no step `at` of that time (the rows stand at no step of it).
result<std::vector<history_step>> site_mirror::steps_after(history& h, const position& at, std::uint64_t last) {
    std::vector<history_step> steps;
    bool found = false;
    auto failed = h.each_step({}, [&](const history_step& step) {
        if (step.number > at.number) {
            if (step.number <= last) steps.push_back(step);
            return true;
        }
        found = step.number == at.number && step.time == at.time;
        return false;
    });
    if (failed) return *failed;
    if (!found) steps.clear();
    std::reverse(steps.begin(), steps.end());
    return steps;
}

std::optional<failure> site_mirror::catch_up(history& h) {
    unsent_.reset();
    auto found_last = h.last_step();
    if (!found_last) return found_last.why();
    if (!*found_last) return std::nullopt;
    const history_step last = **found_last;
    if (origin_ == 0) {
        auto first = h.first_step();
        if (!first) return first.why();
        origin_ = (*first)->time;
    }
    if (!connection_) {
        auto connected = connect_server(connection_settings(to_.conninfo));
        if (!connected) return connected.why();
        connection_ = std::move(*connected);
    }
    // One transaction a step, each on rows that stand at the step before
    // it; where they stand is found again when they do not.
    std::vector<history_step> missed;  // oldest first
    std::size_t next = 0;
    bool past_the_unsent = false;  // a step could not be sent: the register as of the last one instead
    for (;;) {
        auto site = site_transaction::begin(connection_.get(), to_.table_name(), to_.site, identity_);
        if (!site) return site.why();
        if ((refused_ = site->claim(to_.replace_site))) return refused_;
        const auto at = position_in(site->sent_token());
        if (at && at->number == last.number && at->time == last.time) {
            applied_ = last.number;
            return std::nullopt;
        }
        const bool as_expected = at && next > 0 && missed[next - 1].number == at->number &&
                                 missed[next - 1].time == at->time;
        if (!as_expected) {
            missed.clear();
            next = 0;
            if (at && at->number < last.number) {
                auto steps = steps_after(h, *at, last.number);
                if (!steps) return steps.why();
                missed = std::move(*steps);
            }
        }
        if (missed.empty() || past_the_unsent) {
            if (auto failed = mend_to(h, last, *site)) return failed;
            applied_ = last.number;
            return std::nullopt;
        }
        if (auto failed = apply_step(h, missed[next], *site)) {
            if (!unsent_) return failed;
            if (!first_unsent_) first_unsent_ = missed[next].number;
            // A later step may have mended its records: past it, in a
            // transaction of its own (this one is rolled back).
            if (missed[next].number == last.number) return failed;
            past_the_unsent = true;
            unsent_.reset();
            continue;
        }
        applied_ = missed[next++].number;
    }
}

// The step's changes: each record removed deleted by its key, each added
// or changed written; a record that only moved is no change of its row.
std::optional<failure> site_mirror::apply_step(history& h, const history_step& step, site_transaction& site) {
    if (auto failed = site.start_changes()) return failed;
    row_sender rows(site, text_, say_);
    bool removals = false;
    std::optional<failure> stopped;
    auto read = h.each_change(step, std::nullopt, [&](const record_change& c) {
        if (c.kind == change_kind::removed) {
            removals = true;
            stopped = rows.removed(*c.old_image, c.occurrence);
        } else if (c.kind != change_kind::moved) {
            stopped = rows.record(*c.new_image, c.new_record,
                                  [&](std::string& out) { site.append_written_start(out, c.occurrence); });
        }
        return !stopped;
    });
    if (read) return read;
    if (stopped) return stopped;
    if (auto failed = rows.finish()) {
        if (rows.invalid().count() > 0) unsent_ = rows.invalid();
        return failed;
    }
    if (auto failed = site.apply_changes(removals)) return failed;
    return site.commit(token_of(step), step.records);
}

// The register as of the step, rebuilt from the history, and the site's
// rows read back and mended to it.
std::optional<failure> site_mirror::mend_to(history& h, const history_step& step, site_transaction& site) {
    auto file = unnamed_temporary_file();
    if (!file) return file.why();
    if (auto failed = h.rebuild(step, *file)) return failed;
    sync_counts counts;
    const register_file records{*file, static_cast<off_t>(step.records * record_size)};
    if (auto failed = mend(site, records, text_, say_, to_.encoding, counts)) {
        unsent_ = std::move(counts.unsendable);
        return failed;
    }
    return site.commit(token_of(step), step.records);
}
