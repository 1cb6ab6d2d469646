// Text in another encoding than UTF-8, converted both ways through iconv,
// and a file in another encoding read as UTF-8 a piece at a time.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "exchange/input_buffer.hpp"
#include "exchange/text_encoding.hpp"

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

// The text of a file in `encoding` as an input buffer hands it out, read
// `chunk` bytes at a time; then its error, if any.
std::string decoded(const std::string& file, const char* encoding, std::size_t chunk) {
    int fd = memfd_create("encoded", MFD_CLOEXEC);
    EXPECT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    lseek(fd, 0, SEEK_SET);
    input_buffer input(fd, "in", 4096, chunk);
    input.decode_from(*stream_decoder::open(encoding));
    std::string text;
    while (input.read_more()) {
        text += input.held();
        input.consume(input.held().size());
    }
    close(fd);
    return text + (input.error() ? "|" + *input.error() : "");
}

TEST(StreamDecoder, ReadsAFileInItsEncodingWhereverAPieceEnds) {
    struct decoded_case {
        const char* encoding;
        std::string file, text;
    };
    const std::vector<decoded_case> cases = {
        {"latin1", "caf\xe9\n", "caf\xc3\xa9\n"},
        // Two bytes a character, and four for one outside the BMP.
        {"UTF-16LE", std::string("a\0\xe9\0\n\0\x3d\xd8\x00\xde", 10), "a\xc3\xa9\n\xf0\x9f\x98\x80"},
        {"SHIFT_JIS", "\x82\xa0x\n", "\xe3\x81\x82x\n"},
        {"cp1252", "ok\nx\x81y", "ok\nx|in, line 2: text that is not valid cp1252 (--input-encoding names the "
                                 "file's encoding)"},
        {"UTF-16LE", std::string("a\0b", 3), "a|in, line 1: text that is not valid UTF-16LE (--input-encoding "
                                              "names the file's encoding)"},
    };
    for (const decoded_case& c : cases) {
        for (std::size_t chunk = 1; chunk <= 5; ++chunk) {
            EXPECT_EQ(decoded(c.file, c.encoding, chunk), c.text) << c.encoding << " in pieces of " << chunk;
        }
        EXPECT_EQ(decoded(c.file, c.encoding, input_buffer::default_chunk), c.text) << c.encoding;
    }
    EXPECT_FALSE(stream_decoder::open("no-such-encoding"));
}

}  // namespace
