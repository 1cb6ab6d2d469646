// sync: a site's rows of a PostgreSQL table brought in line with one
// snapshot of the register, in one transaction, by sending only what
// changed since the last sync: the diff engine (register_diff.hpp) between
// the copy of what was sent then (sent_copy.hpp, which also holds the
// token that names it) and the snapshot.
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

#include "as_of.hpp"
#include "base/progress.hpp"
#include "base/register_identity.hpp"
#include "command.hpp"
#include "compare/register_diff.hpp"
#include "exchange/export_sql.hpp"
#include "exchange/record_text.hpp"
#include "options.hpp"
#include "register_directory.hpp"
#include "sites/postgresql_client.hpp"
#include "sites/sent_copy.hpp"
#include "sites/site_rows.hpp"
#include "sites/site_table.hpp"
#include "text.hpp"

namespace {

struct sync_settings {
    table_destination to;  // with replace_site: this register now is the site, whoever's rows it holds
    bool full = false;
};
sync_settings settings;
const CLI::App* sync_app = nullptr;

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
    const table_destination& o = settings.to;
    if (auto wrong = site_destination_problem(o, sync_app->count("--table") > 0)) {
        return usage_failure("sync", shown_safely(wrong->sentence));
    }
    auto converter = converter_named(o.encoding, text_converter::direction::to_utf8);
    if (!converter) return usage_failure("sync", converter.why().sentence);
    // The copies of what was sent live here: nobody else may put theirs.
    if (auto problem = register_directory_problem()) {
        report(*problem);
        return exit_failure;
    }
    record_text text(record_text::form::utf8, std::move(*converter));
    auto identity = register_identity();
    if (!identity) {
        report_safely(identity.why().sentence);
        return exit_failure;
    }

    auto fail = [](const failure& why) {
        report_safely(why.sentence);
        return exit_failure;
    };
    // The server first: the session never waits while it is reached.
    auto connection = connect_server(connection_settings(o.conninfo));
    if (!connection) return fail(connection.why());
    auto site = site_transaction::begin(connection->get(), o.table_name(), o.site, *identity);
    if (!site) return fail(site.why());
    if (auto refused = site->claim(o.replace_site)) return fail(*refused);
    std::optional<sent_records> sent;
    if (!settings.full) {
        auto named = copy_named_by(*site, o.site, o.encoding, report_safely);
        if (!named) return fail(named.why());
        sent = std::move(*named);
    }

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
    const register_file now{copy->file(), copy->size()};
    // Against the copy, both are read; the rows read back are counted as
    // they come, and then both again.
    std::optional<progress> meter;
    if (sent) {
        meter.emplace("sync: the changes since the last sync",
                      static_cast<std::uint64_t>(sent->size + copy->size()) / record_size);
    } else {
        meter.emplace("sync: reading the site's rows back and mending them");
    }
    auto failed = sent ? send_difference(*site, {sent->file, sent->size}, now, text, report, {}, counts)
                       : mend(*site, now, text, report, o.encoding, counts);
    meter.reset();
    if (!failed && !o.replace_site && removes_most(counts.changes.removed, counts.rows_before)) {
        return fail("the sync would remove " + std::to_string(counts.changes.removed) + " of the " +
                    std::to_string(counts.rows_before) + " rows of " + site->where() +
                    "; nothing was synced; --replace-site sends it all the same");
    }
    const std::uint64_t records = static_cast<std::uint64_t>(copy->size()) / record_size;
    if (!failed) {
        auto digest = copy->digest();
        failed = digest ? site->commit(sent_token(copy_token, *digest, o.encoding), records)
                        : std::optional<failure>(digest.why());
    }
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
    add_destination_options(command, settings.to, destination_options_of::sync_command);
    command.add_flag("--full", settings.full,
                     "Read the site's rows back and mend every difference, also those made by others");
    command.add_flag("--replace-site", settings.to.replace_site, replace_site_help);
    command.footer(
        "Brings the site's rows of the table in line with one snapshot of filename in one "
        "transaction, sending only the records added, removed and changed since the last "
        "sync, which keeps a copy of what it sent in the directory sync/. The first sync of a "
        "site loads it whole; a row changed on the server by someone else stays as it is "
        "until sync --full. A sync that fails leaves the site's rows as they were, and the "
        "next one completes it. A site whose rows another register wrote, and a sync that "
        "would remove more than half of the site's rows (and more than 100), are refused "
        "without --replace-site.\n");
}

}  // namespace

const admin_command sync_command = {"sync", "Bring a site's rows of a PostgreSQL table in line with the register",
                                    add_sync_options, run_sync};
