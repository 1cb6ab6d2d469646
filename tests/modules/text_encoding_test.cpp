// Text in another encoding than UTF-8, converted both ways through iconv.
#include <gtest/gtest.h>

#include <string>

#include "text_encoding.hpp"

namespace {

TEST(TextEncoding, ConvertsBothWaysAndRefusesWhatDoesNotFit) {
    auto from_cp1252 = text_converter::open("cp1252", text_converter::direction::to_utf8);
    auto to_cp1252 = text_converter::open("cp1252", text_converter::direction::from_utf8);
    ASSERT_TRUE(from_cp1252 && to_cp1252);
    std::string out;
    ASSERT_TRUE(from_cp1252->convert("caf\xe9 \x80", out));
    EXPECT_EQ(out, "caf\xc3\xa9 \xe2\x82\xac");
    ASSERT_TRUE(to_cp1252->convert("caf\xc3\xa9 \xe2\x82\xac", out));
    EXPECT_EQ(out, "caf\xe9 \x80");
    EXPECT_FALSE(from_cp1252->convert("x\x81", out)) << "0x81 is no character in cp1252";
    EXPECT_FALSE(to_cp1252->convert("\xce\xa9", out)) << "cp1252 has no Omega";

    // EBCDIC keeps no ASCII byte as it is: every text goes through iconv.
    auto ebcdic = text_converter::open("cp037", text_converter::direction::to_utf8);
    ASSERT_TRUE(ebcdic);
    ASSERT_TRUE(ebcdic->convert("\xc1\xc2", out));
    EXPECT_EQ(out, "AB");

    EXPECT_FALSE(text_converter::open("no-such-encoding", text_converter::direction::to_utf8));
    EXPECT_FALSE(text_converter::open("latin1//TRANSLIT", text_converter::direction::from_utf8));
}

}  // namespace
