// A site's rows sent to its table (site_table.hpp) from files of records:
// what sync and the mirror (watch --to) share. The rows go out as COPY's
// text format in pieces of 64 KiB, each record's text made UTF-8 first;
// the records whose text is not valid are named at the end, and nothing is
// committed then.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "compare/register_diff.hpp"
#include "exchange/export_sql.hpp"
#include "exchange/record_text.hpp"
#include "sites/postgresql_client.hpp"
#include "sites/site_table.hpp"
#include "storage.hpp"

inline constexpr std::size_t site_rows_send_at = std::size_t{64} << 10;

// Why --to, --site and --table (given or not) are refused as a usage
// error; nothing when they will do.
std::optional<failure> site_destination_problem(const table_destination& to, bool table_given);

// A file of whole records and how much of it to read.
struct register_file {
    const unique_file& file;
    off_t size;
};

// The rows on their way: gathered in a buffer sent every 64 KiB, each
// record's text made UTF-8 first; the records whose text is not valid are
// named at the end, and nothing is committed then.
class row_sender {
public:
    // The lines naming the records whose text is not valid go to `show`
    // (record_text::problem).
    row_sender(site_transaction& site, record_text& text, first_few::shower show)
        : site_(site), text_(text), show_(std::move(show)), invalid_(20) {}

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
        if (invalid_.count() > 0) return text_.problem(invalid_, "nothing was synced", show_);
        return site_.put(buffer_);
    }
    // The records that could not be sent for their text.
    const invalid_text_records& invalid() const { return invalid_; }

private:
    std::optional<failure> flush_when_full() { return buffer_.size() < site_rows_send_at ? std::nullopt : site_.put(buffer_); }

    site_transaction& site_;
    record_text& text_;
    first_few::shower show_;
    invalid_text_records invalid_;
    field_values values_;
    std::string buffer_;
};

// What a sync sent.
struct sync_counts {
    diff_counts changes;
    std::uint64_t loaded = 0;
    std::optional<std::uint64_t> read_back;  // rows read back, when they were
    std::uint64_t rows_before = 0;           // the site's, when a difference was sent
    // The records whose text could not be sent, when that stopped it.
    std::optional<invalid_text_records> unsendable;
};

// A row of the site that no record of the register could be (site_rows.cpp:
// mend), removed by its key.
struct stray_row {
    std::string id;
    std::int64_t occurrence;
};

// Every record of the file as the site's rows, which are emptied first.
// The records whose text cannot be sent are named to `show`, as by
// row_sender, here and below.
std::optional<failure> load(site_transaction& site, const register_file& records, record_text& text,
                            const first_few::shower& show, sync_counts& counts);

// The difference from OLD (what the site's rows hold) to NEW: the stray
// rows removed first, then each record added, removed or changed.
std::optional<failure> send_difference(site_transaction& site, const register_file& old, const register_file& now,
                                       record_text& text, const first_few::shower& show,
                                       const std::vector<stray_row>& strays, sync_counts& counts);

// The site's rows read back (in the register's 8-bit encoding, when one is
// given) and brought in line with the records, every difference mended;
// loaded whole when there are none.
std::optional<failure> mend(site_transaction& site, const register_file& records, record_text& text,
                            const first_few::shower& show, const std::string& encoding, sync_counts& counts);
