// The PostgreSQL client on its own: the settings the tool connects with,
// and COPY's text format.
#include "sites/postgresql_client.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// The settings the export connects with: libpq's reading of the string,
// and a time limit on connecting unless the string sets one.
TEST(Conninfo, ConnectingHasATimeLimitUnlessTheStringSetsOne) {
    using settings = std::map<std::string, std::string>;
    auto settings_of = [](const std::string& conninfo) {
        const auto list = connection_settings(conninfo);
        return settings(list.begin(), list.end());
    };
    EXPECT_EQ(settings_of("host=/tmp dbname=db"), (settings{{"dbname", "db"}, {"host", "/tmp"}, {"connect_timeout", "10"}}));
    EXPECT_EQ(settings_of("postgresql:///db?host=/tmp&connect_timeout=3"),
              (settings{{"dbname", "db"}, {"host", "/tmp"}, {"connect_timeout", "3"}}));
    // A database name that looks like a connection string stays a name.
    EXPECT_EQ(settings_of("dbname=postgresql://h/db connect_timeout=0"),
              (settings{{"dbname", "postgresql://h/db"}, {"connect_timeout", "0"}}));
}

// COPY's text format both ways: a row as the writer escapes it reads back
// as its values, and the server's own escapes (\b, \f, \v) and nulls read
// as they mean.
TEST(CopyText, RowsReadBackAsTheirValues) {
    const std::vector<std::string> values = {"", "plain", "a\tb", "line\nnext\r", "back\\slash", "\\N", "José €"};
    std::string row;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) row += '\t';
        append_copy_value(row, values[i]);
    }
    std::vector<std::optional<std::string>> read;
    split_copy_row(row, read);
    ASSERT_EQ(read.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(read[i], values[i]) << i;

    split_copy_row("\\N\tx\\by\\fz\\v\t\\N", read);
    EXPECT_EQ(read, (std::vector<std::optional<std::string>>{std::nullopt, "x\by\fz\v", std::nullopt}));
}

}  // namespace
