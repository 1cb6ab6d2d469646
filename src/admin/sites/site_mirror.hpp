// The live mirror (watch --to CONNINFO --site NAME): a site's rows of a
// PostgreSQL table (site_table.hpp) kept in step with the register by the
// watcher, each step it records applied in one transaction of its own.
//
// The site's row of TABLE_sites names the step of the history the rows
// stand at, written in the same transaction as the rows: the step's number
// and time, the time of the history's first step (which tells one history
// from another) and the register's encoding. A step is applied only to
// rows that stand at the step before it, under the lock of the site's row,
// so no step is lost or applied twice, wherever a transaction was cut off:
// the table always equals the register as of some recorded step. Rows
// that stand at no step of this history (the mirror's first run, a sync or
// an export since, a history begun anew) are read back and mended to the
// register as of the last step, in one transaction.
//
// A site whose rows another register wrote is refused, and the watcher
// stops (unless --replace-site takes the site over). The server out of
// reach, or refusing a step: one line on standard error when that starts,
// and one when the rows have caught up again.
//
// A step that cannot be sent for its data (text that is not valid UTF-8,
// or not in --encoding's encoding) is no outage: it is said once, and the
// rows wait at the step before it. Once a later step has mended the
// records named (looked up in the history at each step), the rows are
// brought to the register as of the last step by reading them back and
// mending them, past the steps that cannot be sent; a watcher started with
// --encoding does the same at once. The watcher
// goes on recording meanwhile, and the mirror tries again after a pause
// that doubles from a quarter of a second up to 30 seconds; then it
// applies every step it missed, in order, one transaction each.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "exchange/export_sql.hpp"
#include "exchange/record_text.hpp"
#include "history/history.hpp"
#include "history/history_watcher.hpp"
#include "sites/postgresql_client.hpp"
#include "sites/site_table.hpp"

class site_mirror final : public step_applier {
public:
    // The site's rows of the table on the server `to` names (its
    // connection string checked already, check_conninfo; its encoding one
    // iconv knows), written for the register of that identity
    // (register_identity.hpp).
    // `say` takes what the operator is to know meanwhile (the server out
    // of reach and back, a step that waits for records to be mended).
    site_mirror(table_destination to, std::string identity, sayer say);

    std::optional<failure> start(history& h) override;
    std::optional<failure> apply(history& h, const history_step& step) override;
    std::optional<int> retry_in_ms() const override;
    std::optional<failure> retry(history& h) override;

private:
    using clock = std::chrono::steady_clock;
    struct position {
        std::uint64_t number;
        micro_time time;
    };

    // A step that could not be sent for its text: the first such step, and
    // the records to mend.
    struct unsendable {
        std::uint64_t step;
        invalid_text_records records;
    };

    void bring_up_to_date(history& h);
    bool may_be_mended(history& h);
    std::string waiting_sentence() const;
    // The rows brought to the last step, the steps missed applied in turn;
    // first_unsent_ gets the first step that could not be sent for its
    // text, when one could not.
    std::optional<failure> catch_up(history& h);
    std::optional<failure> apply_step(history& h, const history_step& step, site_transaction& site);
    std::optional<failure> mend_to(history& h, const history_step& step, site_transaction& site);
    result<std::vector<history_step>> steps_after(history& h, const position& at, std::uint64_t last);
    std::string token_of(const history_step& step) const;
    std::optional<position> position_in(const std::string& token) const;
    std::string where() const;

    table_destination to_;
    std::string identity_;
    sayer say_;
    std::optional<failure> refused_;  // the site is another register's: the watcher stops
    record_text text_;
    connection_ptr connection_;
    micro_time origin_ = 0;  // the history's first step's time
    std::uint64_t applied_ = 0;
    bool behind_ = false;
    std::optional<unsendable> waiting_;  // for records to be mended
    std::optional<invalid_text_records> unsent_;  // by the last try that failed so
    std::optional<std::uint64_t> first_unsent_;   // since bring_up_to_date began
    std::chrono::milliseconds pause_{0};
    clock::time_point next_try_;
};
