/*
 * Checks that one CSV record quotes fields holding a comma, quote, newline, outer blanks or
 * nothing, doubles inner quotes and ends with CR LF.
 */
#include "csv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(CsvRecord, QuotesOnlyWhatMustBeQuoted) {
    const std::vector<std::string_view> fields = {
        "A1", "Smith, John", "say \"hi\"", "", " padded ", "two\nlines", "=1+2", "Jos\xc3\xa9"};
    std::string out;
    append_csv_record(out, fields);
    EXPECT_EQ(out,
              "A1,\"Smith, John\",\"say \"\"hi\"\"\",\"\",\" padded \",\"two\nlines\",=1+2,"
              "Jos\xc3\xa9\r\n");
}

}  // namespace
