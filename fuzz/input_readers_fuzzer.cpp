// Fuzz target for the console's input readers.
//
// An input is a small program of reader calls followed by the bytes that
// standard input holds:
//
//   byte 0          number of calls in the program, 1 + (byte % 16)
//   next N bytes    the calls; low 3 bits pick the reader, the high 5 bits
//                   the width of the field it reads into
//   the rest        standard input
//
// The program runs round and round until end of input, which would end the
// process; the end-of-input handler throws it back here instead. Besides
// the sanitizers, every answer is checked against what the readers promise.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console.hpp"
#include "field_input.hpp"

namespace {

struct input_ended {};

[[noreturn]] void throw_input_ended() { throw input_ended{}; }

// A broken promise: the fuzzer records the input as a crash.
void expect(bool holds) {
    if (!holds) std::abort();
}

// Widths around the ones the screens use, the empty field, and the edges
// of the console's line buffer (4096 bytes with the newline).
constexpr std::array<std::size_t, 32> widths = {
    0,  1,  2,  3,  4,  5,  6,  9,   10,  11,   14,   15,   16,   20,   21,   29,
    30, 31, 40, 50, 51, 64, 80, 127, 255, 1000, 4094, 4095, 4096, 4097, 5000, 9000,
};

enum class reader { line, word, number, character, key, discard, line_again, word_again };

// The whole of standard input, to check that answers come from it.
std::string_view fed;

bool taken_from_input(std::string_view text) {
    return text.empty() || fed.find(text) != std::string_view::npos;
}

// Input holding NUL bytes stores them like any other, so the text as the
// screens see it (up to the first NUL) is shorter than what was read.
bool fed_has_nul() { return fed.find('\0') != std::string_view::npos; }

// The field's text: it ends in a NUL within the width, and unless the
// input held NULs of its own, only zeros follow it.
std::string_view checked_text(const std::vector<char>& field) {
    if (field.empty()) return {};
    expect(field.back() == '\0');
    auto nul = std::find(field.begin(), field.end(), '\0');
    if (!fed_has_nul()) {
        expect(std::all_of(nul, field.end(), [](char c) { return c == '\0'; }));
    }
    return std::string_view(field.data(), static_cast<std::size_t>(nul - field.begin()));
}

// A cut answer fills its field, or stops up to three bytes short of it
// so as not to split a UTF-8 character.
void check_cut(bool whole, std::size_t width, std::string_view text) {
    if (whole || width == 0 || fed_has_nul()) return;
    expect(text.size() <= width - 1 && text.size() + 3 >= width - 1);
}

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

void check_line(std::size_t width) {
    std::vector<char> field(width, 'X');
    bool whole = read_line(field);
    std::string_view text = checked_text(field);
    expect(text.find('\n') == std::string_view::npos);
    expect(taken_from_input(text));
    check_cut(whole, width, text);
}

void check_word(std::size_t width) {
    std::vector<char> field(width, 'X');
    bool whole = read_word(field);
    std::string_view text = checked_text(field);
    expect(std::none_of(text.begin(), text.end(), is_blank));
    expect(taken_from_input(text));
    // Blanks are skipped first, so a word is never empty; only a cut one
    // may be, when its first character is wider than the field can hold.
    if (width > 1 && !fed_has_nul() && whole) expect(!text.empty());
    check_cut(whole, width, text);
}

void check_number() {
    std::optional<int> n = read_number();
    if (n && *n != INT_MIN) {
        // Its digits were typed (a sign or leading zeros may go with them).
        std::string digits = std::to_string(*n < 0 ? -static_cast<long long>(*n) : *n);
        expect(taken_from_input(digits));
    }
}

void check_char() {
    char c = read_char();
    expect(fed.find(c) != std::string_view::npos);
}

void check_key() {
    int key = read_key();
    expect(key >= 0 && key <= 255);
    expect(key != '\n');  // Enter is 13 whatever the input sends
}

void run_call(std::uint8_t call) {
    std::size_t width = widths[call >> 3];
    switch (static_cast<reader>(call & 7)) {
        case reader::line:
        case reader::line_again: check_line(width); break;
        case reader::word:
        case reader::word_again: check_word(width); break;
        case reader::number: check_number(); break;
        case reader::character: check_char(); break;
        case reader::key: check_key(); break;
        case reader::discard: discard_pending_input(); break;
    }
}

// Puts `bytes` on standard input, with nothing of the previous input left.
void feed(const std::uint8_t* bytes, std::size_t size) {
    int fd = memfd_create("fuzz-input", 0);
    expect(fd >= 0);
    for (std::size_t done = 0; done < size;) {
        ssize_t n = write(fd, bytes + done, size - done);
        expect(n > 0);
        done += static_cast<std::size_t>(n);
    }
    lseek(fd, 0, SEEK_SET);
    dup2(fd, STDIN_FILENO);
    close(fd);
    discard_pending_input();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_end_of_input_handler(throw_input_ended);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t calls = std::min<std::size_t>(1 + data[0] % 16, size - 1);
    const std::uint8_t* program = data + 1;
    const std::uint8_t* input = program + calls;
    std::size_t input_size = size - 1 - calls;
    fed = std::string_view(reinterpret_cast<const char*>(input), input_size);
    feed(input, input_size);

    // A round takes at least one byte of input unless its calls only
    // discard or meet no number; this many rounds reach the end otherwise,
    // and stop a round that takes nothing.
    std::size_t rounds = input_size + 2;
    try {
        for (std::size_t r = 0; r < rounds; ++r) {
            for (std::size_t i = 0; i < calls; ++i) run_call(program[i]);
        }
    } catch (const input_ended&) {
    }
    return 0;
}
