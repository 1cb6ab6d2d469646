// export --format postgresql: the writer of a PostgreSQL table (with
// --site, a site's rows of one, site_table.hpp), a format's writer as the
// others are (exchange/export_formats.hpp).
#pragma once

#include <memory>
#include <string>

#include "base/result.hpp"
#include "exchange/export_formats.hpp"

// The PostgreSQL writer, connected, its transaction begun and the table
// emptied, ready to take the rows; and the table as the report names it
// ("table T in database D on HOST"). Made before the snapshot is taken: the
// rows it has not sent when the last is written wait in a spool, so that
// finish() may be called once the snapshot is released.
struct postgresql_load {
    std::unique_ptr<record_writer> writer;
    std::string destination;
};
result<postgresql_load> make_postgresql_writer(const export_options& options);
