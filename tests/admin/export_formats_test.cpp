// The export's writers on their own: the settings the PostgreSQL export
// connects with.
#include "export_formats.hpp"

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

}  // namespace
