#include "sites/site_table.hpp"

#include <cstdlib>
#include <utility>

#include "base/register_identity.hpp"
#include "exchange/export_sql.hpp"
#include "record.hpp"
#include "text.hpp"

bool is_site_name(std::string_view name) {
    if (name.empty() || name.size() > longest_site_name) return false;
    for (char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

std::optional<failure> site_name_problem(std::string_view name) {
    if (is_site_name(name)) return std::nullopt;
    if (name.empty()) return "--site needs a name";
    return "the site name \"" + echoed(name) + "\" is not one (1 to " + std::to_string(longest_site_name) +
           " ASCII letters, digits, '.', '_' and '-')";
}

std::string sites_table_name(std::string_view table) { return std::string(table) + "_sites"; }

std::string new_token() { return random_name(); }

// ---------------------------------------------------------------------------

id_occurrences::id_occurrences(std::size_t records)
    : slot_count_(records + records / 2 + 16), slots_(slot_count_) {}

std::uint32_t id_occurrences::count(const rcrd& r) {
    const id_key key = key_of(r);
    // The hash's high bits pick the slot: no power-of-two size needed.
    std::size_t at = static_cast<std::size_t>((static_cast<unsigned __int128>(hash_of(key)) * slot_count_) >> 64);
    for (;;) {
        slot& s = slots_[at];
        if (s.seen == 0) s = {key.low, key.high, 0};
        if (s.low == key.low && s.high == key.high) return ++s.seen;
        if (++at == slot_count_) at = 0;
    }
}

// ---------------------------------------------------------------------------
// The SQL

namespace {

constexpr std::string_view changes_table = "prisoner_record_changes";

// pri_id, pri_name, ..., pri_emergence, each after `prefix`.
std::string field_list(std::string_view prefix = "") {
    std::string names;
    for (const stored_field& f : record_fields) {
        names.append(names.empty() ? "" : ", ").append(prefix).append(f.name);
    }
    return names;
}

std::string table_definition(const std::string& table) {
    std::string columns = "site TEXT COLLATE \"C\" NOT NULL, pri_id TEXT COLLATE \"C\" NOT NULL, occurrence INTEGER NOT NULL";
    for (const stored_field& f : record_fields) {
        if (f.name != "pri_id") columns.append(", ").append(f.name).append(" TEXT NOT NULL");
    }
    // Room left in each page for a row's next version: an edit is written
    // beside the row it replaces, and the key's index need not change.
    return "CREATE TABLE IF NOT EXISTS " + quoted_identifier(table) + " (" + columns +
           ", PRIMARY KEY (site, pri_id, occurrence)) WITH (fillfactor = 90)";
}

std::string sites_definition(const std::string& table) {
    return "CREATE TABLE IF NOT EXISTS " + quoted_identifier(sites_table_name(table)) +
           " (site TEXT COLLATE \"C\" PRIMARY KEY, token TEXT NOT NULL, records BIGINT NOT NULL, "
           "sent_at TIMESTAMP WITH TIME ZONE NOT NULL, register TEXT)";
}

// The temporary table of one transaction's changes: emptied at each commit,
// made once per connection (a mirror's connection applies many).
std::string changes_definition() {
    std::string columns = "removed BOOLEAN NOT NULL, occurrence INTEGER NOT NULL, pri_id TEXT COLLATE \"C\" NOT NULL";
    for (const stored_field& f : record_fields) {
        if (f.name != "pri_id") columns.append(", ").append(f.name).append(" TEXT");
    }
    return "CREATE TEMPORARY TABLE IF NOT EXISTS " + std::string(changes_table) + " (" + columns +
           ") ON COMMIT DELETE ROWS";
}

std::string written_fields_update() {
    std::string set;
    for (const stored_field& f : record_fields) {
        if (f.name == "pri_id") continue;
        set.append(set.empty() ? "" : ", ").append(f.name).append(" = excluded.").append(f.name);
    }
    return set;
}

}  // namespace

result<bool> has_site_column(PGconn* connection, std::string_view table) {
    auto found = run_statement(connection,
                               {"SELECT count(*) FROM pg_attribute WHERE attrelid = $1::regclass AND attname = 'site' "
                                "AND attnum > 0 AND NOT attisdropped",
                                {quoted_identifier(table)}},
                               PGRES_TUPLES_OK, table, "read the table's columns");
    if (!found) return found.why();
    return std::string_view(PQgetvalue(found->get(), 0, 0)) != "0";
}

// ---------------------------------------------------------------------------

result<site_transaction> site_transaction::begin(PGconn* connection, std::string table, std::string site,
                                                 std::string identity) {
    site_transaction t(connection, std::move(table), std::move(site), std::move(identity));
    t.escaped_site_.clear();
    append_copy_value(t.escaped_site_, t.site_);
    if (auto failed = t.run({"BEGIN", {}}); !failed) return failed.why();
    t.open_ = true;
    for (const std::string& sql : {table_definition(t.table_), sites_definition(t.table_)}) {
        if (auto failed = t.run({sql, {}}); !failed) return failed.why();
    }
    if (auto failed = t.check_columns()) return *failed;
    if (auto failed = t.add_register_column()) return *failed;
    if (auto failed = t.lock_site()) return *failed;
    return t;
}

site_transaction::site_transaction(site_transaction&& other) noexcept
    : connection_(other.connection_),
      table_(std::move(other.table_)),
      site_(std::move(other.site_)),
      identity_(std::move(other.identity_)),
      escaped_site_(std::move(other.escaped_site_)),
      sent_token_(std::move(other.sent_token_)),
      owner_(std::move(other.owner_)),
      sent_records_(other.sent_records_),
      key_to_make_(std::move(other.key_to_make_)),
      open_(std::exchange(other.open_, false)),
      copying_(std::exchange(other.copying_, false)),
      commit_sent_(other.commit_sent_) {}

site_transaction::~site_transaction() {
    // An unfinished COPY is abandoned; the transaction is rolled back.
    if (copying_) PQputCopyEnd(connection_, "abandoned");
    if (open_ && !commit_sent_) {
        while (result_ptr left{PQgetResult(connection_)}) {
        }
        result_ptr rolled_back(PQexec(connection_, "ROLLBACK"));
    }
}

result<result_ptr> site_transaction::run(const statement& s, ExecStatusType expected) {
    return run_statement(connection_, s, expected, table_);
}

failure site_transaction::failed(std::string_view what, const PGresult* result) const {
    return server_failure(connection_, what, table_, result);
}

std::optional<failure> site_transaction::check_columns() {
    auto has_site = has_site_column(connection_, table_);
    if (!has_site) return has_site.why();
    if (*has_site) return std::nullopt;
    return "table " + table_ + " has no site column: it holds the rows of one register, as export without --site "
           "writes them; --table names another";
}

// A sites' table made before sites named their register gets the column.
// Looked up first: ALTER TABLE would hold the whole table locked until the
// commit, keeping every other site's writer waiting.
std::optional<failure> site_transaction::add_register_column() {
    const std::string sites = quoted_identifier(sites_table_name(table_));
    auto found = run({"SELECT count(*) FROM pg_attribute WHERE attrelid = $1::regclass AND attname = 'register' "
                      "AND attnum > 0 AND NOT attisdropped",
                      {sites}},
                     PGRES_TUPLES_OK);
    if (!found) return found.why();
    if (std::string_view(PQgetvalue(found->get(), 0, 0)) != "0") return std::nullopt;
    if (auto added = run({"ALTER TABLE " + sites + " ADD COLUMN IF NOT EXISTS register TEXT", {}}); !added) {
        return added.why();
    }
    return std::nullopt;
}

std::optional<failure> site_transaction::lock_site() {
    const std::string sites = quoted_identifier(sites_table_name(table_));
    if (auto failed = run({"INSERT INTO " + sites + " (site, token, records, sent_at) VALUES ($1, '', 0, now()) "
                           "ON CONFLICT (site) DO NOTHING",
                           {site_}});
        !failed) {
        return failed.why();
    }
    auto row = run({"SELECT token, records, coalesce(register, '') FROM " + sites + " WHERE site = $1 FOR UPDATE",
                    {site_}},
                   PGRES_TUPLES_OK);
    if (!row) return row.why();
    const bool found = PQntuples(row->get()) == 1;
    sent_token_ = found ? PQgetvalue(row->get(), 0, 0) : "";
    sent_records_ = found ? std::strtoull(PQgetvalue(row->get(), 0, 1), nullptr, 10) : 0;
    owner_ = found ? PQgetvalue(row->get(), 0, 2) : "";
    return std::nullopt;
}

std::string site_transaction::where() const { return "site " + site_ + " of table " + table_; }

std::optional<failure> site_transaction::claim(bool replace) const {
    if (owner_.empty() || owner_ == identity_ || replace) return std::nullopt;
    return where() + " holds the rows of another register (identity " + owner_ + "), not of " +
           this_register(identity_) + "; --replace-site makes this register that site";
}

bool removes_most(std::uint64_t removed, std::uint64_t rows) { return removed > 100 && removed * 2 > rows; }

result<bool> site_transaction::shares_the_table() {
    const std::string table = quoted_identifier(table_);
    // min and max are read from the key's index, whatever the statistics.
    auto shared = run({"SELECT (SELECT relrowsecurity FROM pg_class WHERE oid = $2::regclass) OR (SELECT min(site) FROM " +
                           table + ") < $1 OR (SELECT max(site) FROM " + table + ") > $1",
                       {site_, table}},
                      PGRES_TUPLES_OK);
    if (!shared) return shared.why();
    return std::string_view(PQgetvalue(shared->get(), 0, 0)) == "t";
}

std::optional<failure> site_transaction::start_load() {
    const std::string table = quoted_identifier(table_);
    auto shared = shares_the_table();
    if (!shared) return shared.why();
    if (!*shared) {
        // Alone so far: once the table is held, no other site's rows can
        // come; those committed meanwhile are seen by asking again.
        if (auto failed = run({"LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE", {}}); !failed) return failed.why();
        shared = shares_the_table();
        if (!shared) return shared.why();
    }
    const statement clear = *shared ? statement{"DELETE FROM " + table + " WHERE site = $1", {site_}}
                                    : statement{"TRUNCATE " + table, {}};
    if (auto failed = run(clear); !failed) return failed.why();
    bool frozen = false;
    if (!*shared) {
        if (auto failed = drop_key_until_loaded()) return failed;
        // A partitioned table (partitions by site, say) takes no frozen rows.
        auto plain = run({"SELECT relkind <> 'p' FROM pg_class WHERE oid = $1::regclass", {table}}, PGRES_TUPLES_OK);
        if (!plain) return plain.why();
        frozen = std::string_view(PQgetvalue(plain->get(), 0, 0)) == "t";
    }
    const std::string copy = "COPY " + table + " (site, occurrence, " + field_list() + ") FROM STDIN" +
                             (frozen ? " WITH (FREEZE)" : "");
    if (auto failed = run({copy, {}}, PGRES_COPY_IN); !failed) return failed.why();
    copying_ = true;
    return std::nullopt;
}

// The key's index of an emptied table is built once the rows are in, from
// the rows sorted, instead of an entry at a time as they come: the key is
// dropped and, at the end of the load, made again, in the same transaction
// (no other client sees the table without it). Not when another table's
// foreign key refers to it, when its index is the table's replica identity
// (dropping it would change what logical replication sends), or when it
// is not the key the tool made.
std::optional<failure> site_transaction::drop_key_until_loaded() {
    auto key = run({"SELECT format('%I', conname) FROM pg_constraint WHERE conrelid = $1::regclass AND contype = 'p' "
                    "AND pg_get_constraintdef(oid) = 'PRIMARY KEY (site, pri_id, occurrence)' "
                    "AND NOT EXISTS (SELECT 1 FROM pg_constraint WHERE confrelid = $1::regclass) "
                    "AND (SELECT relreplident FROM pg_class WHERE oid = $1::regclass) <> 'i'",
                    {quoted_identifier(table_)}},
                   PGRES_TUPLES_OK);
    if (!key) return key.why();
    if (PQntuples(key->get()) != 1) return std::nullopt;
    const std::string name = PQgetvalue(key->get(), 0, 0);
    if (auto failed = run({"ALTER TABLE " + quoted_identifier(table_) + " DROP CONSTRAINT " + name, {}}); !failed) {
        return failed.why();
    }
    key_to_make_ = name;
    return std::nullopt;
}

void site_transaction::append_row_start(std::string& out, std::uint32_t occurrence) const {
    out.append(escaped_site_).append("\t").append(std::to_string(occurrence));
}

std::optional<failure> site_transaction::start_changes() {
    if (auto failed = run({changes_definition(), {}}); !failed) return failed.why();
    const std::string copy = "COPY " + std::string(changes_table) + " (removed, occurrence, " + field_list() +
                             ") FROM STDIN";
    if (auto failed = run({copy, {}}, PGRES_COPY_IN); !failed) return failed.why();
    copying_ = true;
    return std::nullopt;
}

void site_transaction::append_removed(std::string& out, std::string_view id, std::int64_t occurrence) const {
    out.append("t\t").append(std::to_string(occurrence)).append("\t");
    append_copy_value(out, id);
    for (std::size_t i = 1; i < record_field_count; ++i) out.append("\t\\N");
    out.append("\n");
}

void site_transaction::append_written_start(std::string& out, std::uint32_t occurrence) const {
    out.append("f\t").append(std::to_string(occurrence));
}

std::optional<failure> site_transaction::apply_changes(bool with_removals) {
    if (auto failed = end_copy()) return failed;
    const std::string table = quoted_identifier(table_);
    const std::string changes(changes_table);
    // Each changed row is found by its key, through the key's index: the
    // table is never read whole for them, whatever its statistics say (just
    // after a load they can be far off, and a plan that reads the changes
    // once for each row of the table takes hours). The cost the planner
    // then puts on the scan of the changes would have the server compile
    // the statement (JIT), which takes longer than a small step's apply.
    std::vector<statement> steps = {{"SET LOCAL enable_seqscan = off", {}},
                                    {"SET LOCAL enable_hashjoin = off", {}},
                                    {"SET LOCAL enable_mergejoin = off", {}},
                                    {"SET LOCAL jit = off", {}}};
    if (with_removals) {
        steps.push_back({"DELETE FROM " + table + " AS t USING " + changes +
                             " AS c WHERE c.removed AND t.site = $1 AND t.pri_id = c.pri_id AND t.occurrence = c.occurrence",
                         {site_}});
    }
    steps.push_back({"INSERT INTO " + table + " (site, occurrence, " + field_list() + ") SELECT $1, occurrence, " +
                         field_list() + " FROM " + changes +
                         " WHERE NOT removed ON CONFLICT (site, pri_id, occurrence) DO UPDATE SET " +
                         written_fields_update(),
                     {site_}});
    for (const statement& s : steps) {
        if (auto failed = run(s); !failed) return failed.why();
    }
    return std::nullopt;
}

std::optional<failure> site_transaction::put(std::string& rows) {
    if (rows.empty()) return std::nullopt;
    if (PQputCopyData(connection_, rows.data(), static_cast<int>(rows.size())) != 1) return failed("send the rows");
    rows.clear();
    return std::nullopt;
}

std::optional<failure> site_transaction::end_copy() {
    copying_ = false;
    if (PQputCopyEnd(connection_, nullptr) != 1) return failed("send the rows");
    result_ptr result(PQgetResult(connection_));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) return failed("take the rows", result.get());
    while (result_ptr more{PQgetResult(connection_)}) {
    }
    if (key_to_make_.empty()) return std::nullopt;
    const std::string key = std::exchange(key_to_make_, {});
    if (auto made = run({"ALTER TABLE " + quoted_identifier(table_) + " ADD CONSTRAINT " + key +
                             " PRIMARY KEY (site, pri_id, occurrence)",
                         {}});
        !made) {
        return made.why();
    }
    return std::nullopt;
}

std::optional<failure> site_transaction::each_row(const row_visitor& take) {
    // COPY takes no parameters: the site reaches the query as a setting of
    // this transaction, data all the same.
    if (auto failed = run({"SELECT set_config('prisoner_record.site', $1, true)", {site_}}, PGRES_TUPLES_OK);
        !failed) {
        return failed.why();
    }
    const std::string copy = "COPY (SELECT occurrence, " + field_list() + " FROM " + quoted_identifier(table_) +
                             " WHERE site = current_setting('prisoner_record.site') ORDER BY pri_id, occurrence) "
                             "TO STDOUT";
    if (auto failed = run({copy, {}}, PGRES_COPY_OUT); !failed) return failed.why();
    std::optional<failure> stopped;
    for (;;) {
        char* row = nullptr;
        const int size = PQgetCopyData(connection_, &row, 0);
        if (size < 0) break;
        std::unique_ptr<char, decltype(&PQfreemem)> held(row, PQfreemem);
        // Each row ends in its newline.
        if (!stopped) stopped = take(std::string_view(row, static_cast<std::size_t>(size > 0 ? size - 1 : 0)));
    }
    result_ptr result(PQgetResult(connection_));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) return failed("read the site's rows", result.get());
    while (result_ptr more{PQgetResult(connection_)}) {
    }
    return stopped;
}

std::optional<failure> site_transaction::commit(std::string_view token, std::uint64_t records) {
    const std::string sites = quoted_identifier(sites_table_name(table_));
    if (auto failed = run({"UPDATE " + sites + " SET token = $2, records = $3, sent_at = now(), register = $4 "
                           "WHERE site = $1",
                           {site_, std::string(token), std::to_string(records), identity_}});
        !failed) {
        return failed.why();
    }
    commit_sent_ = true;
    result_ptr result(PQexec(connection_, "COMMIT"));
    if (PQresultStatus(result.get()) == PGRES_COMMAND_OK) {
        open_ = false;
        return std::nullopt;
    }
    // An answer, even a refusal, says the transaction is over and undone;
    // none leaves it unknown.
    if (result && PQresultStatus(result.get()) == PGRES_FATAL_ERROR && PQstatus(connection_) == CONNECTION_OK) {
        commit_sent_ = false;
        open_ = false;
    }
    return failed("commit the rows", result.get());
}
