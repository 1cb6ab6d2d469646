// Many registers in one PostgreSQL table: each register is a site, and
// its records are that site's rows (export --site, sync, the mirror).
//
// The table: `site`, `pri_id`, `occurrence` and the other seventeen fields,
// every one text (`site` and `pri_id` in collation C, byte for byte) but
// `occurrence`, an integer; its primary key is (site, pri_id, occurrence).
// A row is one record of a site, found by the site, the ID and the
// occurrence: the k-th record of that ID in the register, from 1, as diff
// matches records. There is no record number: a deletion renumbers every
// later record, and each of their rows would have to be written again, so
// keeping a site's rows in line would cost as much as the register is
// long instead of as much as changed.
//
// Beside it, TABLE_sites holds a row per site: a token naming what the
// tool last sent for it (sync keeps the same token with its copy of what
// it sent, and so knows whether the rows are still its own), the number
// of records, when, and the identity of the register whose rows they are
// (register_identity.hpp; none for rows written before sites named
// theirs). The site's row there is locked by every writer of the site
// until it commits, so two writers of one site take turns. A writer for
// another register is refused (claim), unless it is to take the site over.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/huge_page_array.hpp"
#include "base/result.hpp"
#include "ids/id_key.hpp"
#include "sites/postgresql_client.hpp"

// A site's name: 1 to 63 ASCII letters, digits, '.', '_' and '-'.
inline constexpr std::size_t longest_site_name = 63;
bool is_site_name(std::string_view name);
// Why a --site value is refused (a usage error); nothing when it is a name.
std::optional<failure> site_name_problem(std::string_view name);

// TABLE_sites, the table of the sites' tokens.
std::string sites_table_name(std::string_view table);

// A token nobody has sent before: 32 hexadecimal digits of randomness.
std::string new_token();

// The occurrence of each record's ID as the records go by in register
// order: the k-th record of an ID gets k. Room for `records` IDs.
class id_occurrences {
public:
    explicit id_occurrences(std::size_t records);
    std::uint32_t count(const rcrd& r);

private:
    struct slot {
        std::uint64_t low;
        std::uint16_t high;
        std::uint32_t seen;  // 0: an empty slot
    };
    std::size_t slot_count_;
    huge_page_array<slot> slots_;
};

// One transaction on one site's rows. Destroyed without commit(), it rolls
// back (the connection's owner closes it, or a later statement begins
// anew): the site's rows stay as they were.
class site_transaction {
public:
    // BEGIN; both tables made when absent, the table checked to be one of
    // sites' rows; the site's row of TABLE_sites locked until the end. The
    // rows are written for the register of that identity.
    static result<site_transaction> begin(PGconn* connection, std::string table, std::string site,
                                          std::string identity);

    site_transaction(site_transaction&& other) noexcept;
    site_transaction& operator=(site_transaction&&) = delete;
    ~site_transaction();

    const std::string& table() const { return table_; }
    // The token of what was last sent for the site; empty when nothing.
    const std::string& sent_token() const { return sent_token_; }
    // The number of records the site's row says were last sent.
    std::uint64_t sent_records() const { return sent_records_; }
    // Why this register may not write the site: its rows are another
    // register's, and `replace` (--replace-site) does not take it over.
    std::optional<failure> claim(bool replace) const;
    // "site NAME of table TABLE".
    std::string where() const;

    // The site's rows emptied ahead of a load: by TRUNCATE where the table
    // holds no other site's rows and no row security, so that the rows
    // are loaded frozen (the server never revisits them); else by a
    // DELETE of the site's rows alone. Then COPY is under way: each row is
    // append_row_start() and the eighteen values.
    std::optional<failure> start_load();
    // "SITE\tOCCURRENCE" and the tab before the values.
    void append_row_start(std::string& out, std::uint32_t occurrence) const;

    // Changes, sent to a temporary table and then applied in two
    // statements: the rows removed deleted (when there are any), the rows
    // added or changed written (inserted, or in place of the row with
    // their key).
    std::optional<failure> start_changes();
    void append_removed(std::string& out, std::string_view id, std::int64_t occurrence) const;
    void append_written_start(std::string& out, std::uint32_t occurrence) const;
    std::optional<failure> apply_changes(bool with_removals);

    // The rows COPY has not taken yet, sent; and COPY ended.
    std::optional<failure> put(std::string& rows);
    std::optional<failure> end_copy();

    // Every row of the site, ordered by ID and occurrence: `take` gets each
    // in COPY's text format (split_copy_row: the occurrence, then the
    // eighteen fields), and returns a failure to stop at.
    using row_visitor = std::function<std::optional<failure>(std::string_view row)>;
    std::optional<failure> each_row(const row_visitor& take);

    // The token and the number of records in the site's row, then COMMIT.
    // After a failure, may_have_committed() tells whether the server may
    // have committed all the same (COMMIT was sent, and no answer came).
    std::optional<failure> commit(std::string_view token, std::uint64_t records);
    bool may_have_committed() const { return commit_sent_; }

private:
    site_transaction(PGconn* connection, std::string table, std::string site, std::string identity)
        : connection_(connection), table_(std::move(table)), site_(std::move(site)), identity_(std::move(identity)) {}
    result<result_ptr> run(const statement& s, ExecStatusType expected = PGRES_COMMAND_OK);
    std::optional<failure> check_columns();
    std::optional<failure> add_register_column();
    std::optional<failure> lock_site();
    result<bool> shares_the_table();
    std::optional<failure> drop_key_until_loaded();
    failure failed(std::string_view what, const PGresult* result = nullptr) const;

    PGconn* connection_;
    std::string table_;
    std::string site_;
    std::string identity_;      // the register's the rows are written for
    std::string escaped_site_;  // the site as a COPY value
    std::string sent_token_;
    std::string owner_;         // the register's the rows are; empty for none named
    std::uint64_t sent_records_ = 0;
    std::string key_to_make_;   // the key dropped for a load, made again at its end
    bool open_ = false;         // BEGIN done, no COMMIT yet
    bool copying_ = false;
    bool commit_sent_ = false;
};

// Whether a write that takes `removed` of a site's `rows` away removes most
// of them: more than half, and more than 100 (a sync or an export from the
// wrong register, refused without --replace-site).
bool removes_most(std::uint64_t removed, std::uint64_t rows);

// Whether the table (which exists) has a site column; the export without
// --site refuses such a table, which holds the rows of sites.
result<bool> has_site_column(PGconn* connection, std::string_view table);
