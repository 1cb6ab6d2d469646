// sync: a site's rows of a PostgreSQL table brought in line with one
// snapshot of the register, in one transaction, by sending only what
// changed since the last sync: the diff engine (register_diff.hpp) between
// the copy of what was sent then (sent_copy.hpp) and the snapshot.
//
// Where there is no such copy (the first sync of the site, and whenever
// the server's token for the site names none), or with --full, the site's
// rows are read back from the server and compared with the snapshot
// instead, and every difference is mended; a site with no rows yet is
// loaded whole. What is sent is the rows added, removed or changed, into a
// temporary table, and applied there in two statements (site_table.hpp).
//
// The server is reached, and the site's row of TABLE_sites locked, before
// the snapshot is taken; the snapshot is held only while it is copied, so a
// slow server delays no add or edit. Whatever fails before the commit
// leaves the site's rows as they were and the copy of before in place, so
// the next sync sends the same difference and more.
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <cstring>

#include "command.hpp"
#include "export_formats.hpp"
#include "export_sql.hpp"
#include "postgresql_client.hpp"
#include "register_diff.hpp"
#include "register_directory.hpp"
#include "sent_copy.hpp"
#include "site_table.hpp"
#include "text.hpp"

namespace {

struct sync_settings {
    std::string conninfo;
    std::string site;
    std::string table;
    std::string encoding;
    bool full = false;

    std::string table_name() const { return table.empty() ? "prisoners" : table; }
};
sync_settings settings;
const CLI::App* sync_app = nullptr;

constexpr std::size_t send_at = std::size_t{64} << 10;
constexpr std::string_view nothing_synced = "nothing was synced";

std::optional<std::string> usage_problem(const sync_settings& o) {
    if (auto wrong = check_conninfo(o.conninfo)) return wrong->sentence;
    if (auto wrong = site_name_problem(o.site)) return wrong;
    if (auto wrong = table_name_problem(o.table, sync_app->count("--table") > 0)) return wrong;
    return std::nullopt;
}

// The token sent with a sync: the copy's, then the encoding its text was
// converted from, so that a sync with another --encoding finds no copy of
// its own and compares the rows instead.
std::string sent_token(const std::string& copy_token, const std::string& encoding) {
    return encoding.empty() ? copy_token : copy_token + " " + encoding;
}

// The copy named by the server's token for the site, when it was sent with
// this encoding.
std::optional<sent_records> copy_named_by(std::string_view token, const sync_settings& o) {
    const std::string_view copy_token = token.substr(0, token.find(' '));
    if (token != sent_token(std::string(copy_token), o.encoding)) return std::nullopt;
    return find_sent_copy(o.table_name(), o.site, copy_token);
}

// ---------------------------------------------------------------------------
// The rows on their way: gathered in a buffer sent every 64 KiB, each
// record's text made UTF-8 first; the records whose text is not valid are
// named at the end, and nothing is committed then.
class row_sender {
public:
    row_sender(site_transaction& site, record_text& text) : site_(site), text_(text), invalid_(20) {}

    // The record's values after the row's start (site_transaction's
    // append_row_start or append_written_start, which `start` calls).
    template <typename Start>
    std::optional<failure> record(const rcrd& r, std::uint64_t number, Start start) {
        if (auto field = text_.prepare(r, values_)) {
            invalid_.add(number, r, *field);
            return std::nullopt;
        }
        if (invalid_.count() > 0) return std::nullopt;
        start(buffer_);
        for (std::string_view value : values_) {
            buffer_ += '\t';
            append_copy_value(buffer_, value);
        }
        buffer_ += '\n';
        return flush_when_full();
    }

    // A row removed, by its ID as stored.
    std::optional<failure> removed(const rcrd& r, std::uint32_t occurrence) {
        if (text_.prepare(r, values_)) return std::nullopt;  // sent from valid text: it is valid
        site_.append_removed(buffer_, values_[0], occurrence);
        return flush_when_full();
    }
    // A row removed, by its ID as the server holds it.
    std::optional<failure> removed(std::string_view id, std::int64_t occurrence) {
        site_.append_removed(buffer_, id, occurrence);
        return flush_when_full();
    }

    std::optional<failure> finish() {
        if (invalid_.count() > 0) return text_.problem(invalid_, nothing_synced);
        return site_.put(buffer_);
    }

private:
    std::optional<failure> flush_when_full() { return buffer_.size() < send_at ? std::nullopt : site_.put(buffer_); }

    site_transaction& site_;
    record_text& text_;
    invalid_text_records invalid_;
    field_values values_;
    std::string buffer_;
};

struct sync_counts {
    diff_counts changes;
    std::uint64_t loaded = 0;
    std::optional<std::uint64_t> read_back;  // rows read back, when they were
};

// Every record of the copy, as the site's rows (the site had none).
std::optional<failure> load(site_transaction& site, const new_sent_copy& copy, record_text& text,
                            sync_counts& counts) {
    if (auto failed = site.start_load()) return failed;
    row_sender rows(site, text);
    id_occurrences occurrences(static_cast<std::size_t>(copy.size() / record_size));
    record_scanner scan(copy.file());
    std::uint64_t number = 0;
    for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
        for (const rcrd& r : run) {
            const std::uint32_t occurrence = occurrences.count(r);
            if (auto failed = rows.record(r, ++number, [&](std::string& out) { site.append_row_start(out, occurrence); })) {
                return failed;
            }
        }
    }
    if (scan.error()) return failure(*scan.error());
    counts.loaded = number;
    if (auto failed = rows.finish()) return failed;
    return site.end_copy();
}

struct stray_row {
    std::string id;
    std::int64_t occurrence;
};

// The difference from OLD (what the site's rows hold) to the copy: the
// stray rows removed first, then each record added, removed or changed.
std::optional<failure> send_difference(site_transaction& site, const unique_file& old_file, off_t old_size,
                                       const new_sent_copy& copy, record_text& text,
                                       const std::vector<stray_row>& strays, sync_counts& counts) {
    if (auto failed = site.start_changes()) return failed;
    row_sender rows(site, text);
    for (const stray_row& stray : strays) {
        if (auto failed = rows.removed(stray.id, stray.occurrence)) return failed;
    }
    std::optional<failure> stopped;
    register_diff diff(old_file, old_size, copy.file(), copy.size());
    auto unread = diff.run([&](const record_change& change) {
        if (change.kind == change_kind::removed) {
            stopped = rows.removed(*change.old_image, change.occurrence);
        } else {
            stopped = rows.record(*change.new_image, change.new_record, [&](std::string& out) {
                site.append_written_start(out, change.occurrence);
            });
        }
        return !stopped;
    });
    if (unread) return failure(*unread);
    if (stopped) return stopped;
    counts.changes = diff.counts();
    counts.changes.removed += strays.size();
    if (auto failed = rows.finish()) return failed;
    return site.apply_changes(counts.changes.removed > 0);
}

// ---------------------------------------------------------------------------
// Reading the site's rows back: each row made a record image again, in the
// register's encoding, into a file of records the diff engine compares with
// the copy. A row no record could be (a value too long for its field, or
// not to be had in the register's encoding, an occurrence out of turn) is
// stray, and so is every later row of its ID: they are removed, and the
// diff adds the register's records in their place.
class row_images {
public:
    explicit row_images(std::optional<text_converter> from_utf8) : from_utf8_(std::move(from_utf8)) {}

    std::optional<failure> open() {
        auto file = unnamed_temporary_file();
        if (!file) return file.why();
        file_ = std::move(*file);
        return std::nullopt;
    }

    std::optional<failure> take(std::string_view row) {
        ++rows_;
        split_copy_row(row, values_);
        // The columns are NOT NULL: the ID and the occurrence are there.
        const std::string& id = *values_[1];
        const std::int64_t occurrence = std::atoll(values_[0]->c_str());
        if (id != id_) {
            id_ = id;
            expected_ = 1;
            broken_ = false;
        }
        rcrd image{};
        broken_ = broken_ || occurrence != expected_ || !fill(image);
        if (broken_) {
            strays_.push_back({id, occurrence});
            return std::nullopt;
        }
        ++expected_;
        buffer_.append(reinterpret_cast<const char*>(&image), record_size);
        return buffer_.size() < send_at ? std::nullopt : flush();
    }

    std::optional<failure> flush() {
        if (auto failed = write_all(file_, buffer_.data(), buffer_.size())) return failure(*failed);
        size_ += static_cast<off_t>(buffer_.size());
        buffer_.clear();
        return std::nullopt;
    }

    const unique_file& file() const { return file_; }
    off_t size() const { return size_; }
    std::uint64_t rows() const { return rows_; }
    const std::vector<stray_row>& strays() const { return strays_; }

private:
    bool fill(rcrd& image) {
        auto* bytes = reinterpret_cast<char*>(&image);
        for (std::size_t i = 0; i < record_field_count; ++i) {
            if (!values_[i + 1]) return false;
            std::string_view text = *values_[i + 1];
            if (from_utf8_) {
                if (!from_utf8_->convert(text, converted_)) return false;
                text = converted_;
            }
            if (text.size() > record_fields[i].width || text.find('\0') != std::string_view::npos) return false;
            std::memcpy(bytes + record_fields[i].offset, text.data(), text.size());
        }
        return true;
    }

    std::optional<text_converter> from_utf8_;
    unique_file file_;
    std::string buffer_;
    off_t size_ = 0;
    std::uint64_t rows_ = 0;
    std::vector<std::optional<std::string>> values_;
    std::string converted_;
    std::string id_;
    std::int64_t expected_ = 1;
    bool broken_ = false;
    std::vector<stray_row> strays_;
};

// The site's rows read back and mended; loaded whole when there are none.
std::optional<failure> mend(site_transaction& site, const new_sent_copy& copy, record_text& text,
                            const sync_settings& o, sync_counts& counts) {
    row_images images(o.encoding.empty() ? std::nullopt
                                         : text_converter::open(o.encoding, text_converter::direction::from_utf8));
    if (auto failed = images.open()) return failed;
    if (auto failed = site.each_row([&](std::string_view row) { return images.take(row); })) return failed;
    if (auto failed = images.flush()) return failed;
    if (images.rows() == 0) return load(site, copy, text, counts);
    counts.read_back = images.rows();
    return send_difference(site, images.file(), images.size(), copy, text, images.strays(), counts);
}

// ---------------------------------------------------------------------------

std::string summary(const sync_counts& counts, std::uint64_t records, const std::string& destination) {
    std::string text = "synced " + plural(records, "record", "records") + " to " + destination + ": ";
    if (counts.loaded > 0 || (records == 0 && !counts.read_back && !counts.changes.any())) {
        return text + "all loaded";
    }
    if (counts.read_back) text += plural(*counts.read_back, "row", "rows") + " read back; ";
    return text + std::to_string(counts.changes.added) + " added, " + std::to_string(counts.changes.removed) +
           " removed, " + std::to_string(counts.changes.changed) + " changed";
}

int run_sync() {
    const sync_settings& o = settings;
    if (auto wrong = usage_problem(o)) return usage_failure("sync", shown_safely(*wrong));
    auto converter = o.encoding.empty() ? std::optional<text_converter>{}
                                        : text_converter::open(o.encoding, text_converter::direction::to_utf8);
    if (!o.encoding.empty() && !converter) {
        return usage_failure("sync", shown_safely("iconv knows no encoding \"" + o.encoding + "\""));
    }
    // The copies of what was sent live here: nobody else may put theirs.
    if (auto problem = register_directory_problem()) {
        report(*problem);
        return exit_failure;
    }
    record_text text(record_text::form::utf8, std::move(converter));

    auto fail = [](const failure& why) {
        report_safely(why.sentence);
        return exit_failure;
    };
    // The server first: the session never waits while it is reached.
    auto connection = connect_server(connection_settings(o.conninfo));
    if (!connection) return fail(connection.why());
    auto site = site_transaction::begin(connection->get(), o.table_name(), o.site);
    if (!site) return fail(site.why());
    std::optional<sent_records> sent = o.full ? std::nullopt : copy_named_by(site->sent_token(), o);

    const std::string copy_token = new_token();
    std::optional<new_sent_copy> copy;
    {
        auto snapshot = take_snapshot();
        if (!snapshot) return exit_failure;
        if (snapshot->whole_records() > register_diff::most_records) {
            return fail("the register holds more records than sync can compare");
        }
        auto made = new_sent_copy::make(*snapshot, o.table_name(), o.site, copy_token);
        if (!made) return fail(made.why());
        copy.emplace(std::move(*made));
    }
    sync_counts counts;
    auto failed = sent ? send_difference(*site, sent->file, sent->size, *copy, text, {}, counts)
                       : mend(*site, *copy, text, o, counts);
    const std::uint64_t records = static_cast<std::uint64_t>(copy->size()) / record_size;
    if (!failed) failed = site->commit(sent_token(copy_token, o.encoding), records);
    if (failed && !site->may_have_committed()) return fail(*failed);
    // Kept also when the commit's outcome is unknown: if it happened, the
    // server's token names this copy.
    if (auto unkept = copy->keep(); unkept && !failed) failed = unkept;
    if (failed) {
        if (site->may_have_committed()) {
            return fail(failed->sentence + "; whether the rows were committed, the next sync finds out");
        }
        return fail(failed->sentence + "; the next sync reads the site's rows back");
    }
    const std::string destination =
        "site " + o.site + " of table " + o.table_name() + " in " + server_name(connection->get());
    report_safely(summary(counts, records, destination));
    return exit_success;
}

void add_sync_options(CLI::App& command) {
    sync_app = &command;
    command.add_option("--to", settings.conninfo,
                       conninfo_help)
        ->option_text("CONNINFO")
        ->required();
    command.add_option("--site", settings.site, "The register's site: its rows of the table are this register's")
        ->option_text("NAME")
        ->required();
    command.add_option("--table", settings.table, "The table's name (default prisoners)")->option_text("NAME");
    command.add_option("--encoding", settings.encoding,
                       encoding_help)
        ->option_text("ENC");
    command.add_flag("--full", settings.full,
                     "Read the site's rows back and mend every difference, also those made by others");
    command.footer(
        "Brings the site's rows of the table in line with one snapshot of filename in one "
        "transaction, sending only the records added, removed and changed since the last "
        "sync, which keeps a copy of what it sent in the directory sync/. The first sync of a "
        "site loads it whole; a row changed on the server by someone else stays as it is "
        "until sync --full. A sync that fails leaves the site's rows as they were, and the "
        "next one completes it.\n");
}

}  // namespace

const admin_command sync_command = {"sync", "Bring a site's rows of a PostgreSQL table in line with the register",
                                    add_sync_options, run_sync};
