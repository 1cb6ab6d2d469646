// JSON strings both ways: written escaped, and read back whole from the
// object a JSON Lines line holds.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "exchange/json.hpp"

namespace {

TEST(Json, StringsGoOutEscapedAndComeBackWhole) {
    std::string out;
    append_json_string(out, "q\"b\\t\tn\ne\x1b" "d\x7f" "c1\xc2\x85 \xc3\xa9");
    EXPECT_EQ(out, "\"q\\\"b\\\\t\\tn\\ne\\u001bd\\u007fc1\\u0085 \xc3\xa9\"");

    json_object_reader reader;
    auto problem = reader.read(" {\"k\" : " + out + ", \"s\":\"\\ud83d\\ude00\\/\"}\r");
    ASSERT_FALSE(problem) << problem->sentence;
    const std::vector<json_member>& members = reader.members();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].value, "q\"b\\t\tn\ne\x1b" "d\x7f" "c1\xc2\x85 \xc3\xa9");
    EXPECT_EQ(members[1].value, "\xf0\x9f\x98\x80/");

    const std::vector<std::pair<std::string, std::string>> bad = {
        {"[]", "the line is not a JSON object"},
        {"{\"a\":1}", "the value of key a is not a string"},
        {"{\"a\":\"x\" \"b\":\"y\"}", "no ',' or '}' after key a"},
        {"{\"a\":\"x\"} x", "text after the object's closing '}'"},
        {"{\"a\":\"\\ud800\"}", "the value of key a has a lone surrogate escape"},
        {"{\"a\":\"\\q\"}", "the value of key a has an unknown escape"},
        {"{\"a\":\"tab\there\"}", "the value of key a holds a raw control character"},
        {"{\"a\":\"\xc3\"}", "the value of key a is not valid UTF-8"},
        {"{\"a\":\"open}", "the value of key a is not closed"},
    };
    for (const auto& [line, expected] : bad) {
        auto wrong = reader.read(line);
        ASSERT_TRUE(wrong) << line;
        EXPECT_EQ(wrong->sentence, expected) << line;
    }
}

}  // namespace
