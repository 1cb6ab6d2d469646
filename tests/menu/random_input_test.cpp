// Random byte streams fed to the whole program through a pipe: whatever
// arrives, the program neither crashes nor hangs, ends with status 0 at the
// latest when its input ends, and leaves a records file of whole, well-formed
// records and no `temp`. Run under the sanitized build too, this is the
// address and undefined-behaviour check of the program as a whole.
//
// The streams are seeded, so a failing one comes back with the same seed.
// They are made of pieces an operator could type (menu choices, IDs, Y and
// N, the password, lines short and long) mixed with raw bytes of every
// value, and most of them begin with a successful login.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "register_session.hpp"

namespace {

using namespace session;

constexpr int streams_per_block = 25;
constexpr int blocks = 12;  // 300 streams
constexpr std::size_t record_size = 386;

const std::string stray_piece(100, 'Z');

// The register every stream starts from: three records, and in a damaged
// register a trailing piece shorter than a record after them.
std::string starting_register(bool damaged) {
    std::string bytes = record_bytes("1", sample_fields("First")) +
                        record_bytes("2", sample_fields("Second")) +
                        record_bytes("ab", sample_fields("Third"));
    if (damaged) bytes += stray_piece;
    return bytes;
}

class stream_maker {
public:
    explicit stream_maker(std::uint32_t seed) : random_(seed) {}

    std::string make() {
        std::string s =
            pick(10) == 0 ? login_attempt() : std::string(user) + "\n" + password + "\nk";
        std::size_t length = 1000 + pick(3000);
        while (s.size() < length) s += piece();
        return s;
    }

private:
    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }
    char any_byte() { return static_cast<char>(pick(256)); }

    std::string printable(std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(' ' + pick(95));
        return s;
    }

    // A login that may well fail: wrong names, wrong or long passwords.
    std::string login_attempt() {
        static constexpr std::array<const char*, 5> names = {"jail", "JAIL", "jai", "jail jail",
                                                             "x"};
        static constexpr std::array<const char*, 5> keys = {"open", "OPEN", "ope", "openopenopen",
                                                            ""};
        return std::string(names[pick(names.size())]) + "\n" + keys[pick(keys.size())] + "\nk";
    }

    std::string id() {
        static constexpr std::array<const char*, 4> known = {"1", "2", "ab", "AB"};
        return known[pick(known.size())];
    }

    // An operation's dialogue as an operator would type it, each byte
    // turned into a random one now and then.
    std::string dialogue() {
        std::string d;
        switch (pick(4)) {
            case 0:  // add
                d = "1\nfirst\n" + id() + "\n";
                for (int f = 0; f < 17; ++f) d += printable(pick(25)) + "\n";
                d += pick(2) ? "y" : "nk";
                break;
            case 1:  // search
                d = "2\nname\n" + id() + "\n" + (pick(2) ? "y" : "nk");
                break;
            case 2:  // edit one field, or the whole record, or go back
                d = "3\nname\n" + id() + "\n" + std::to_string(1 + pick(19)) + "\n";
                for (int f = pick(3) ? 1 : 17; f > 0; --f) d += printable(pick(25)) + "\n";
                d += pick(2) ? "y" : "nk";
                break;
            default:  // delete, with the password in any case
                d = "5\n" + std::string(pick(2) ? "open" : "oPEn") + "name\n" + id() + "\nk" +
                    (pick(2) ? "y" : "nk");
                break;
        }
        for (char& c : d) {
            if (pick(50) == 0) c = any_byte();
        }
        return d;
    }

    std::string piece() {
        if (pick(4) == 0) return dialogue();
        using namespace std::string_view_literals;
        static constexpr std::array ids = {"1\n"sv,   "2\n"sv,   "ab\n"sv, "AB\n"sv,
                                           "3\n"sv,   "1 2\n"sv, "\n"sv,   "1234567890123\n"sv,
                                           " ab\n"sv, "2\0\n"sv};
        switch (pick(16)) {
            case 0:
            case 1:
            case 2: return std::to_string(1 + pick(5)) + "\n";  // an operation
            case 3: return pick(8) == 0 ? "6\n" : "4\n";        // leaving ends the stream early
            case 4: return std::string(1, "yYnN"[pick(4)]);
            case 5: return std::string(1, "\n\r "[pick(3)]);
            case 6: return std::string(ids[pick(ids.size())]);
            case 7: return pick(2) ? "open" : "OPEN";
            case 8: return printable(1 + pick(30)) + "\n";
            case 9: return printable(30 + pick(5000)) + "\n";  // past the line buffer too
            case 10: return std::to_string(pick(22)) + "\n";   // edit choices and beyond
            case 11: return pick(2) ? "-1\n" : "99999999999\n";
            case 12: return "k";
            case 13: {
                std::string raw;
                for (std::size_t n = 1 + pick(20); n > 0; --n) raw += any_byte();
                return raw;
            }
            case 14: return std::string(1, "\x03\x04\x1a\x7f\x1b\0"[pick(6)]);
            default: return "first\n";
        }
    }

    std::mt19937 random_;
};

// Every field of every record holds its NUL within its width.
bool fields_terminated(const std::string& records) {
    for (std::size_t at = 0; at + record_size <= records.size(); at += record_size) {
        if (records.find('\0', at) >= at + 10) return false;  // the ID
        for (auto [offset, width] : stored_at) {
            std::size_t start = at + static_cast<std::size_t>(offset);
            if (records.find('\0', start) >= start + static_cast<std::size_t>(width)) return false;
        }
    }
    return true;
}

class RandomInput : public register_test, public testing::WithParamInterface<int> {
protected:
    void run_stream(std::uint32_t seed, bool damaged) {
        SCOPED_TRACE("stream seed " + std::to_string(seed) + (damaged ? ", damaged register" : ""));
        plant(starting_register(damaged));
        const std::string input = stream_maker(seed).make();

        script_result r = run_script(dir.path(), input, {PRISONER_RECORD_BIN});
        ASSERT_FALSE(r.timed_out) << "no end: the program hangs";
        ASSERT_FALSE(WIFSIGNALED(r.status)) << "killed by signal " << WTERMSIG(r.status) << "\n"
                                            << r.err;
        EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;

        // A damaged register keeps its stray piece as it is until an add or
        // a deletion rewrites the file without it.
        const std::string after = stored();
        const std::size_t stray = after.size() % record_size;
        if (damaged && stray == stray_piece.size()) {
            EXPECT_EQ(after.substr(after.size() - stray), stray_piece);
        } else {
            EXPECT_EQ(stray, 0u) << "records file of " << after.size() << " bytes";
        }
        EXPECT_TRUE(fields_terminated(after));
        EXPECT_FALSE(file_exists(dir.file("temp")));
    }
};

// Even blocks start from a whole register, odd ones from a damaged one: an
// operation that writes must cut the stray piece away, not build on it.
TEST_P(RandomInput, ProgramSurvivesAndKeepsTheRegisterWhole) {
    const int block = GetParam();
    for (int i = 0; i < streams_per_block && !HasFatalFailure(); ++i) {
        run_stream(static_cast<std::uint32_t>(block * streams_per_block + i), block % 2 == 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, RandomInput, testing::Range(0, blocks));

}  // namespace
