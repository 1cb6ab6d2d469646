/*
 * Turns one pass over a register snapshot into a report document. build_report picks a collector
 * for the kind of report, gather feeds it the records, and its finish then writes the columns and
 * sections. Parts of the register may be read side by side, each into its own copy of the
 * collector; merge joins the copies in record order before finish runs. The copies share only the
 * request, which must outlive them. Counts rest on text_tally, a hash table of distinct texts,
 * whose entries group_spellings joins into groups.
 */
#include "reports/report_engine.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>

#include "base/messages.hpp"
#include "base/progress.hpp"
#include "side_by_side.hpp"
#include "text.hpp"

namespace {

// ---------------------------------------------------------------------------
// Columns

constexpr report_column record_column{"record", "no.", cell_kind::number};
constexpr report_column id_column{"id", "ID", cell_kind::text};
constexpr report_column name_column{"name", "name", cell_kind::text};
constexpr report_column end_text_column{"end_text", "ends (as stored)", cell_kind::text};
constexpr report_column end_date_column{"end_date", "end date", cell_kind::date};
constexpr report_column days_column{"days", "days from today", cell_kind::number};
constexpr report_column crime_column{"crime", "crime", cell_kind::text};
constexpr report_column problem_column{"problem", "why not understood", cell_kind::text};
constexpr report_column records_column{"records", "records", cell_kind::number};
constexpr report_column also_column{"also", "also", cell_kind::spellings};

// The machine name is the same for each counted field; only the heading differs. The heading is a
// view, so its text must outlive the document.
report_column value_column(std::string_view heading) { return {"value", heading, cell_kind::text}; }

// Looked up while compiling: a name field_named does not know leaves nothing to dereference in a
// constant expression, so a misspelt field stops the build.
constexpr const stored_field& name_field = record_fields[*field_named("pri_name")];
constexpr const stored_field& gender_field = record_fields[*field_named("pri_gender")];
constexpr const stored_field& crime_field = record_fields[*field_named("pri_crime")];
constexpr const stored_field& end_field = record_fields[*field_named("pri_punishmented")];

std::string_view text_of(const rcrd& r, const stored_field& f) { return field_text(r, f); }

// ---------------------------------------------------------------------------
// Releases and overdue: the records whose end date falls in a span of days

struct dated_record {
    day_number day;
    std::uint64_t number;
    report_row row;
};

class dated_collector {
public:
    dated_collector(const report_request& request, day_number first, day_number last)
        : request_(&request), first_(first), last_(last) {}

    void look_at(const rcrd& r, std::uint64_t number) {
        const date_reading end = read_date(text_of(r, end_field), request_->order);
        // Without a day there is no telling whether the record belongs in the span, so it is
        // listed apart whatever span was asked for.
        if (!end.understood()) {
            unread_.push_back({report_cell::of_number(static_cast<std::int64_t>(number)),
                               report_cell::of_text(stored_id(r)), report_cell::of_text(text_of(r, name_field)),
                               report_cell::of_text(text_of(r, end_field)),
                               report_cell::of_text(problem_text(end.problem))});
            return;
        }
        // Both ends count: with first_ 100 and last_ 110, days 100 and 110 are listed, 99 and 111
        // are not.
        if (end.day < first_ || end.day > last_) return;
        // Cells must follow the column order finish gives the section. The days cell is 5 for an
        // end five days ahead, 0 for today and -3 for three days past.
        found_.push_back({end.day, number,
                          {report_cell::of_number(static_cast<std::int64_t>(number)),
                           report_cell::of_text(stored_id(r)), report_cell::of_text(text_of(r, name_field)),
                           report_cell::of_text(text_of(r, end_field)), report_cell::of_date(end.day),
                           report_cell::of_number(end.day - request_->today),
                           report_cell::of_text(text_of(r, crime_field))}});
    }

    // Takes in what a collector of the records after these found.
    void merge(dated_collector&& later) {
        // Appending keeps unread_ in record order, which matters because finish does not sort it;
        // found_ is sorted there anyway.
        std::move(later.found_.begin(), later.found_.end(), std::back_inserter(found_));
        std::move(later.unread_.begin(), later.unread_.end(), std::back_inserter(unread_));
    }

    void finish(report_document& document, std::string section, std::string title) {
        // The record number settles equal days. No two records share one, so the order is fixed
        // although std::sort is not stable.
        std::sort(found_.begin(), found_.end(), [](const dated_record& a, const dated_record& b) {
            return a.day != b.day ? a.day < b.day : a.number < b.number;
        });
        document.columns = {record_column,   id_column,   name_column,  end_text_column,
                            end_date_column, days_column, crime_column, problem_column};
        report_section listed{std::move(section), std::move(title),
                              {record_column, id_column, name_column, end_text_column, end_date_column,
                               days_column, crime_column},
                              {}, false};
        for (dated_record& d : found_) listed.rows.push_back(std::move(d.row));
        listed.title += " (" + plural(listed.rows.size(), "record", "records") + ")";
        document.sections.push_back(std::move(listed));
        document.sections.push_back(unread_section(std::move(unread_)));
    }

    // Every record whose end date was needed and not understood.
    static report_section unread_section(std::vector<report_row> rows) {
        report_section section{"not_understood", "End dates not understood",
                               {record_column, id_column, name_column, end_text_column, problem_column},
                               std::move(rows), false};
        section.title += " (" + plural(section.rows.size(), "record", "records") + ")";
        return section;
    }

private:
    const report_request* request_;
    day_number first_, last_;
    std::vector<dated_record> found_;
    std::vector<report_row> unread_;
};

// ---------------------------------------------------------------------------
// Counts

// Whether counts of a field's texts group them (and so have the column of
// the spellings a group holds).
bool groups_texts(const report_request& request) { return !request.as_stored || request.map != nullptr; }

// A section counting texts, most first: grouped, unless `as_stored` (age
// bands are the tool's own texts).
report_section count_section(std::string name, std::string title, std::string_view heading,
                             const text_tally& tally, const report_request& request, std::size_t top,
                             bool as_stored = false) {
    const auto spellings = tally.most_first();
    const bool grouped = !as_stored && groups_texts(request);
    // Age bands turn grouping off entirely: an office's map is not applied to them even if the
    // request has one.
    auto groups = group_spellings(spellings, as_stored || request.as_stored, as_stored ? nullptr : request.map);
    // Taken before the cut, so the title can still give the full number: 12 groups with a top of
    // 10 leave ten rows, and the title adds ", the first 10". A top of 0 cuts nothing.
    const std::size_t distinct = groups.size();
    if (top > 0 && groups.size() > top) groups.resize(top);
    title += " (" + plural(distinct, grouped ? "group" : "text", grouped ? "groups" : "texts");
    if (grouped && spellings.size() != distinct) title += " of " + plural(spellings.size(), "spelling", "spellings");
    if (groups.size() < distinct) title += ", the first " + std::to_string(groups.size());
    title += ")";
    report_section section{std::move(name), std::move(title), {value_column(heading), records_column}, {}, true};
    if (grouped) section.columns.push_back(also_column);
    for (auto& g : groups) {
        report_row row{report_cell::of_text(g.label), report_cell::of_number(static_cast<std::int64_t>(g.count))};
        if (grouped) row.push_back(report_cell::of_texts(std::move(g.also)));
        section.rows.push_back(std::move(row));
    }
    return section;
}

// The document's columns for sections of counts.
std::vector<report_column> count_columns(const report_request& request) {
    std::vector<report_column> columns{value_column(""), records_column};
    if (groups_texts(request)) columns.push_back(also_column);
    return columns;
}

report_section number_section(std::string name, std::string title, std::uint64_t n) {
    return {std::move(name), std::move(title), {records_column},
            {{report_cell::of_number(static_cast<std::int64_t>(n))}}, false};
}

// ---------------------------------------------------------------------------
// The summary

class summary_collector {
public:
    explicit summary_collector(const report_request& request) : request_(&request) {
        // Thirteen starts bound twelve months, the last one closing the twelfth. look_at needs
        // them ascending, with the first no later than today.
        for (int i = 0; i <= months; ++i) month_starts_[static_cast<std::size_t>(i)] = month_start(request.today, i);
    }

    void look_at(const rcrd& r, std::uint64_t) {
        ++records_;
        genders_.add(text_of(r, gender_field));
        crimes_.add(text_of(r, crime_field));
        const date_reading end = read_date(text_of(r, end_field), request_->order);
        // An end on or after the last month start is counted in none of these branches, so
        // unread_, overdue_ and due_ need not add up to records_.
        if (!end.understood()) {
            ++unread_;
        } else if (end.day < request_->today) {
            ++overdue_;
        } else if (end.day < month_starts_.back()) {
            // upper_bound finds the first month start after the day, and the month before that one
            // holds it. An end exactly on month_starts_[2] gives position 3, so due_[2] grows.
            const auto after = std::upper_bound(month_starts_.begin(), month_starts_.end(), end.day);
            ++due_[static_cast<std::size_t>(after - month_starts_.begin() - 1)];
        }
    }

    void merge(summary_collector&& later) {
        records_ += later.records_;
        overdue_ += later.overdue_;
        unread_ += later.unread_;
        // Adding by index is right because copies of one collector hold the same month starts.
        for (std::size_t i = 0; i < due_.size(); ++i) due_[i] += later.due_[i];
        genders_.merge(later.genders_);
        crimes_.merge(later.crimes_);
    }

    void finish(report_document& document) {
        document.columns = count_columns(*request_);
        auto& sections = document.sections;
        sections.push_back(number_section("records", "Records", records_));
        sections.push_back(count_section("gender", "Records by gender", "gender", genders_, *request_, 0));
        sections.push_back(count_section("crime", "The ten most frequent crimes", "crime", crimes_, *request_, 10));
        report_section by_month{"releases_by_month", "Releases due by month, from today",
                                {value_column("month"), records_column}, {}, true};
        // Months with nothing due get a row too, so the chart has no gaps. The thirteenth start is
        // only a bound and gets none.
        for (std::size_t i = 0; i < months; ++i) {
            by_month.rows.push_back({report_cell::of_text(iso_month(month_starts_[i])),
                                     report_cell::of_number(static_cast<std::int64_t>(due_[i]))});
        }
        sections.push_back(std::move(by_month));
        sections.push_back(number_section("overdue", "Overdue (end date before today)", overdue_));
        sections.push_back(number_section("dates_not_understood", "End dates not understood", unread_));
    }

private:
    static constexpr int months = 12;
    const report_request* request_;
    std::array<day_number, months + 1> month_starts_{};
    std::array<std::uint64_t, months> due_{};
    std::uint64_t records_ = 0, overdue_ = 0, unread_ = 0;
    text_tally genders_, crimes_;
};

// Counts of one field's texts (pri_age's in bands).
class count_collector {
public:
    count_collector(const stored_field& field, const report_request& request)
        : field_(&field), request_(&request), ages_(field.name == "pri_age") {}

    void look_at(const rcrd& r, std::uint64_t) {
        if (ages_) {
            tally_.add(age_band(text_of(r, *field_)));
        } else {
            tally_.add(text_of(r, *field_));
        }
    }
    void merge(count_collector&& later) { tally_.merge(later.tally_); }
    void finish(report_document& document, std::size_t top) {
        // count_section leaves out the also column when ages_ is passed as its as_stored, and the
        // document's columns have to agree.
        document.columns = ages_ ? std::vector<report_column>{value_column(""), records_column}
                                 : count_columns(*request_);
        document.sections.push_back(count_section("counts", "Records by " + std::string(field_->name),
                                                  ages_ ? "age" : field_->name, tally_, *request_, top, ages_));
    }

private:
    const stored_field* field_;
    const report_request* request_;
    bool ages_;
    text_tally tally_;
};

// ---------------------------------------------------------------------------
// The pass

// Calls collector.look_at(record, number) for the whole records in the
// bytes [from, to) of the file, numbered from 1.
template <typename Collector>
std::optional<io_error> look_at_records(const unique_file& file, off_t from, off_t to, Collector& collector) {
    record_scanner scan(file, from, to);
    // The number of records before this part. A part starting at 2 * record_size begins with 2,
    // and the increment before look_at makes its first record number 3. This holds only if from
    // lies on a record boundary.
    auto number = static_cast<std::uint64_t>(from) / record_size;
    for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
        for (const rcrd& r : run) collector.look_at(r, ++number);
        progress_count(run.size());
    }
    if (scan.error()) return scan.error();
    // The snapshot's lock keeps the file whole: an early end is a fault.
    if (scan.whole_length() != to) return io_error{file.name(), "read", EIO};
    return std::nullopt;
}

// A large register is read in parts side by side (storage.hpp's pass_plan), each
// into a collector of its own, merged in record order afterwards: memory
// still grows only with what the collectors keep.
template <typename Collector>
std::optional<io_error> gather(const register_snapshot& snapshot, Collector& collector) {
    const pass_plan plan = pass_plan::for_records(snapshot.whole_records());
    const off_t whole_bytes = static_cast<off_t>(snapshot.whole_records() * record_size);
    // The collector passed in must still be empty: anything already in it would be copied to each
    // part and counted again by merge. The plan must have at least one part, the one the caller's
    // collector takes.
    std::vector<Collector> later(plan.parts - 1, collector);
    // One element for each part, so parts running together never write to the same one.
    std::vector<std::optional<io_error>> failed(plan.parts);
    side_by_side(plan.parts, [&](std::size_t part) {
        failed[part] = look_at_records(snapshot.file(), plan.part_start(part), plan.part_end(part, whole_bytes),
                                       part == 0 ? collector : later[part - 1]);
    });
    // The earliest failed part gives the error, whichever failed first in time. Nothing is merged
    // then, so collector holds at most what part 0 read.
    for (const auto& f : failed) {
        if (f) return f;
    }
    for (Collector& c : later) collector.merge(std::move(c));
    return std::nullopt;
}

}  // namespace

std::string age_band(std::string_view age) {
    age = without_blanks_around(age);
    if (age.empty()) return std::string(blank_label);
    // Five digits keep years at 99999 or less, so the sum below cannot overflow an int. Leading
    // zeros use up the length: "00025" is read as 25, but "000025" is refused.
    if (age.size() > 5) return "not a number";
    int years = 0;
    for (char c : age) {
        if (c < '0' || c > '9') return "not a number";
        years = years * 10 + (c - '0');
    }
    if (years < 20) return "under 20";
    // Integer division drops the last digit: 47 / 10 * 10 is 40, which gives "40-49". There is no
    // top band, so 103 gives "100-109".
    const int from = years / 10 * 10;
    return std::to_string(from) + "-" + std::to_string(from + 9);
}

namespace {

// A hash of a field's text, eight bytes at a time: field texts are short.
std::size_t hash_of(std::string_view text) {
    // memcpy reads at any alignment, but at + 8 must not pass the end of the text. Words follow
    // the machine's byte order, so a hash may differ between machines.
    const auto word_at = [&](std::size_t at) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, sizeof word);
        return word;
    };
    // The length is mixed in to tell apart short texts that differ only in trailing zero bytes,
    // which would make the same word below.
    std::uint64_t h = 0x9E3779B97F4A7C15ULL * (text.size() + 1);
    if (text.size() < 8) {
        std::uint64_t word = 0;
        // The first character goes into the lowest byte: "ab" gives 0x6261. The cast keeps bytes
        // above 127 from turning negative where char is signed.
        for (std::size_t i = 0; i < text.size(); ++i) word |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
        h ^= word;
    } else {
        // Whole words from the start, then the last eight bytes.
        for (std::size_t at = 0; at + 8 < text.size(); at += 8) h = (h ^ word_at(at)) * 0xBF58476D1CE4E5B9ULL;
        // This word may overlap the one before it: for 20 bytes the loop takes 0-7 and 8-15, and
        // this takes 12-19. For exactly 8 bytes the loop does not run and this is the whole text.
        h ^= word_at(text.size() - 8);
    }
    h *= 0x94D049BB133111EBULL;
    return static_cast<std::size_t>(h ^ (h >> 31));
}

}  // namespace

void text_tally::add(std::string_view text, std::uint64_t count) {
    const std::size_t hash = hash_of(text);
    // Growing before the search keeps at most half the slots taken, so a probe always meets an
    // empty one and ends. It also makes the first 16 slots, as 0 >= 0 holds for a new tally. With
    // 8 entries in 16 slots, the next add doubles them.
    if (entries_.size() * 2 >= slots_.size()) grow();
    // A mask can stand in for a remainder because the slot count is a power of two: 16 at first,
    // then doubled.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const std::uint32_t slot = slots_[at];
        // Entries are never removed, so an empty slot on the probe path proves the text is new.
        if (slot == 0) {
            entries_.push_back({std::string(text), count, hash});
            slots_[at] = static_cast<std::uint32_t>(entries_.size());
            return;
        }
        slot_entry& e = entries_[slot - 1];
        if (e.hash == hash && e.text == text) {
            e.count += count;
            return;
        }
    }
}

void text_tally::grow() {
    // Old slot positions are worthless under a new mask, so all are cleared and found again from
    // the stored hashes. The entries stay where they are.
    slots_.assign(std::max<std::size_t>(slots_.size() * 2, 16), 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        std::size_t at = entries_[i].hash & mask;
        while (slots_[at] != 0) at = (at + 1) & mask;
        slots_[at] = static_cast<std::uint32_t>(i + 1);
    }
}

void text_tally::merge(const text_tally& other) {
    // Texts known to both add up, and the others are copied in with their counts.
    for (const slot_entry& e : other.entries_) add(e.text, e.count);
}

std::vector<text_tally::entry> text_tally::most_first() const {
    std::vector<entry> sorted;
    sorted.reserve(entries_.size());
    for (const slot_entry& e : entries_) sorted.push_back({e.text, e.count});
    std::sort(sorted.begin(), sorted.end(), [](const entry& a, const entry& b) {
        return a.count != b.count ? a.count > b.count : a.text < b.text;
    });
    return sorted;
}

std::optional<io_error> build_report(const register_snapshot& snapshot, const report_request& request,
                                     report_document& document) {
    // finish runs below even when gather failed, so the document is complete only if nullopt is
    // returned.
    std::optional<io_error> failed;
    switch (request.kind) {
        case report_kind::releases: {
            dated_collector collect(request, request.from, request.to);
            failed = gather(snapshot, collect);
            collect.finish(document, "releases",
                           "Releases due from " + iso_date(request.from) + " to " + iso_date(request.to));
            break;
        }
        case report_kind::overdue: {
            // The lowest 32-bit value leaves the early end open. Stopping at today - 1 leaves out
            // an end date of today, as the summary's overdue count does.
            dated_collector collect(request, INT32_MIN, request.today - 1);
            failed = gather(snapshot, collect);
            collect.finish(document, "overdue", "Overdue: end date before " + iso_date(request.today));
            break;
        }
        case report_kind::counts: {
            count_collector collect(record_fields[request.field], request);
            failed = gather(snapshot, collect);
            collect.finish(document, request.top);
            break;
        }
        case report_kind::summary: {
            summary_collector collect(request);
            failed = gather(snapshot, collect);
            collect.finish(document);
            break;
        }
    }
    return failed;
}
