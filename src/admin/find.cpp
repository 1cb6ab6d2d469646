// find: every record holding a text, ignoring the case of ASCII letters.
//
// The records of each run the scanner reads are searched as one block of
// bytes for the text's first two bytes, 32 places at a time with AVX2 or
// 16 with SSE2 (byte by byte on other processors); each place found is
// then checked to lie inside one field's text (before that field's NUL)
// and to hold the whole text.
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <CLI/CLI.hpp>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "command.hpp"
#include "console.hpp"
#include "csv.hpp"
#include "record.hpp"
#include "text.hpp"

namespace {

struct find_settings {
    std::string field;  // a field's name, or empty for any field
    std::string format = "table";
    std::string text;
};
find_settings settings;

constexpr char ascii_lower(char c) { return record_detail::ascii_lower(c); }

constexpr bool is_ascii_letter(char c) { return ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z'; }

// Which field each byte of a record belongs to.
constexpr std::array<std::uint8_t, record_size> field_of_byte = [] {
    std::array<std::uint8_t, record_size> table{};
    for (std::size_t f = 0; f < record_fields.size(); ++f) {
        for (std::size_t i = 0; i < record_fields[f].width; ++i) {
            table[record_fields[f].offset + i] = static_cast<std::uint8_t>(f);
        }
    }
    return table;
}();

// Where a block scan finds the text's first two bytes: hit(place) looks at
// the place and says where the scan goes on (the next byte, or past a
// record already found).
class hit_handler {
public:
    virtual std::size_t hit(std::size_t place) = 0;

protected:
    ~hit_handler() = default;
};

// The two bytes a block scan looks for, at `at` and `at + second_at`,
// each ignoring case: a byte equals a letter when (byte | 0x20) does.
struct probe_pair {
    char first, second;
    std::size_t second_at;
    char first_fold() const { return is_ascii_letter(first) ? 0x20 : 0; }
    char second_fold() const { return is_ascii_letter(second) ? 0x20 : 0; }
};

// Calls hit() for the places among `hits` (a bit per place from `at`) and
// returns where the scan goes on: `at + lanes`, or further on when a hit
// skips past it.
inline std::size_t take_hits(std::uint32_t hits, std::size_t at, std::size_t lanes,
                             hit_handler& handler) {
    while (hits != 0) {
        const std::size_t place = at + static_cast<std::size_t>(__builtin_ctz(hits));
        hits &= hits - 1;
        const std::size_t resume = handler.hit(place);
        if (resume >= at + lanes) return resume;
        if (resume > place + 1) hits &= ~std::uint32_t{0} << (resume - at);
    }
    return at + lanes;
}

#if defined(__x86_64__)
// Sixteen places at a time (SSE2, on every x86-64 processor); returns
// where it stopped, for the byte-by-byte rest.
std::size_t scan_16(const char* bytes, std::size_t size, const probe_pair& p, hit_handler& handler) {
    const __m128i fold1 = _mm_set1_epi8(p.first_fold()), value1 = _mm_set1_epi8(p.first);
    const __m128i fold2 = _mm_set1_epi8(p.second_fold()), value2 = _mm_set1_epi8(p.second);
    std::size_t at = 0;
    while (at + 16 + p.second_at <= size) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at + p.second_at));
        const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, fold1), value1),
                                           _mm_cmpeq_epi8(_mm_or_si128(b, fold2), value2));
        at = take_hits(static_cast<std::uint32_t>(_mm_movemask_epi8(both)), at, 16, handler);
    }
    return at;
}

// Thirty-two places at a time, where the processor has AVX2.
__attribute__((target("avx2"))) std::size_t scan_32(const char* bytes, std::size_t size,
                                                    const probe_pair& p, hit_handler& handler) {
    const __m256i fold1 = _mm256_set1_epi8(p.first_fold()), value1 = _mm256_set1_epi8(p.first);
    const __m256i fold2 = _mm256_set1_epi8(p.second_fold()), value2 = _mm256_set1_epi8(p.second);
    std::size_t at = 0;
    while (at + 32 + p.second_at <= size) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + at));
        const __m256i b =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + at + p.second_at));
        const __m256i both = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, fold1), value1),
                                              _mm256_cmpeq_epi8(_mm256_or_si256(b, fold2), value2));
        at = take_hits(static_cast<std::uint32_t>(_mm256_movemask_epi8(both)), at, 32, handler);
    }
    return at;
}

std::size_t scan_blocks(const char* bytes, std::size_t size, const probe_pair& p,
                        hit_handler& handler) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? scan_32(bytes, size, p, handler) : scan_16(bytes, size, p, handler);
}
#else
std::size_t scan_blocks(const char*, std::size_t, const probe_pair&, hit_handler&) { return 0; }
#endif

class text_finder {
public:
    // `field` is an index into record_fields, or -1 for any field.
    text_finder(std::string_view text, int field) : field_(field) {
        for (char c : text) text_ += ascii_lower(c);
    }

    // Calls found(record) for every record of the run holding the text, in
    // order.
    template <typename Found>
    void search(std::span<const rcrd> run, Found found) const {
        if (text_.empty()) {
            for (const rcrd& r : run) found(r);
            return;
        }
        struct handler final : hit_handler {
            const text_finder& finder;
            std::span<const rcrd> run;
            Found& found;
            std::size_t next_record = 0;  // records before it are settled
            handler(const text_finder& f, std::span<const rcrd> r, Found& fd)
                : finder(f), run(r), found(fd) {}
            std::size_t hit(std::size_t place) override {
                const std::size_t record = place / record_size;
                const char* bytes = reinterpret_cast<const char*>(run.data());
                if (record < next_record || !finder.holds_text_at(bytes, place)) return place + 1;
                found(run[record]);
                next_record = record + 1;
                return next_record * record_size;  // the rest of it needs no look
            }
        } on_hit(*this, run, found);
        const char* bytes = reinterpret_cast<const char*>(run.data());
        const std::size_t size = run.size() * record_size;
        // The text's first two bytes (the first one twice for a one-byte text).
        const probe_pair probes{text_[0], text_.size() > 1 ? text_[1] : text_[0],
                                text_.size() > 1 ? std::size_t{1} : std::size_t{0}};
        // The rest after the blocks, byte by byte.
        for (std::size_t at = scan_blocks(bytes, size, probes, on_hit); at < size;) {
            at = on_hit.hit(at);
        }
    }

private:
    // Whether the whole text starts at `place` inside one field's text.
    bool holds_text_at(const char* bytes, std::size_t place) const {
        const std::size_t record_start = place - place % record_size;
        const std::size_t offset = place - record_start;
        const int field = field_of_byte[offset];
        if (field_ >= 0 && field != field_) return false;
        const stored_field& f = record_fields[static_cast<std::size_t>(field)];
        if (offset + text_.size() > f.offset + f.width) return false;
        const char* field_start = bytes + record_start + f.offset;
        // Bytes after the field's NUL are no part of its text.
        if (std::memchr(field_start, '\0', offset - f.offset) != nullptr) return false;
        const char* candidate = bytes + place;
        for (std::size_t i = 0; i < text_.size(); ++i) {
            if (ascii_lower(candidate[i]) != text_[i]) return false;
        }
        return true;
    }

    std::string text_;
    int field_;
};

int field_index(std::string_view name) {
    for (std::size_t i = 0; i < record_fields.size(); ++i) {
        if (record_fields[i].name == name) return static_cast<int>(i);
    }
    return -1;
}

// ---------------------------------------------------------------------------
// The table

// The table's columns after the record number: each as wide as the longest
// text the menu program stores in its field.
const std::array<const stored_field*, 5> table_fields = {
    &record_fields[*field_named("pri_id")], &record_fields[*field_named("pri_name")],
    &record_fields[*field_named("pri_age")], &record_fields[*field_named("pri_crime")],
    &record_fields[*field_named("pri_punishmented")]};

class table_writer {
public:
    explicit table_writer(std::size_t records)
        : number_width_(std::to_string(std::max<std::size_t>(records, 1)).size()),
          terminal_(output_is_terminal()),
          width_(terminal_width()) {}

    void write(const rcrd& r, std::uint64_t number) {
        std::string& line = line_;
        line.clear();
        std::string digits = std::to_string(number);
        line.append(number_width_ - std::min(number_width_, digits.size()), ' ');
        line += digits;
        for (std::size_t i = 0; i < table_fields.size(); ++i) {
            line += "  ";
            std::string_view stored = field_text(r, *table_fields[i]);
            std::string safe;
            if (terminal_) stored = safe = shown_safely(stored);
            line += stored;
            const std::size_t shown = text_columns(stored);
            const std::size_t column = table_fields[i]->width - 1;
            if (i + 1 < table_fields.size() && shown < column) line.append(column - shown, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (width_) line.resize(cut_to_columns(line, static_cast<std::size_t>(*width_)));
        out_.text() += line;
        out_.text() += '\n';
        out_.maybe_flush();
    }

private:
    std::size_t number_width_;
    bool terminal_;
    std::optional<int> width_;
    std::string line_;
    output_buffer out_;
};

// ---------------------------------------------------------------------------
// CSV

class csv_writer {
public:
    csv_writer() : terminal_(output_is_terminal()) {
        std::array<std::string_view, record_field_count> names;
        for (std::size_t i = 0; i < names.size(); ++i) names[i] = record_fields[i].name;
        append_csv_record(out_.text(), names);
    }

    void write(const rcrd& r, std::uint64_t) {
        std::array<std::string_view, record_field_count> values;
        std::array<std::string, record_field_count> safe;
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = field_text(r, record_fields[i]);
            // On a terminal the text is shown, not obeyed, as everywhere.
            if (terminal_) values[i] = safe[i] = shown_safely(values[i]);
        }
        append_csv_record(out_.text(), values);
        out_.maybe_flush();
    }

private:
    bool terminal_;
    output_buffer out_;
};

// ---------------------------------------------------------------------------

template <typename Writer>
std::optional<std::uint64_t> find_all(const register_snapshot& snapshot, const text_finder& finder,
                                      Writer& writer) {
    record_scanner scan(snapshot.file());
    std::uint64_t found = 0;
    std::uint64_t first = 1;
    for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
        finder.search(run, [&](const rcrd& r) {
            writer.write(r, first + static_cast<std::uint64_t>(&r - run.data()));
            ++found;
        });
        first += run.size();
    }
    if (scan.error()) {
        report(failure_text(*scan.error()));
        return std::nullopt;
    }
    return found;
}

int run_find() {
    auto snapshot = take_snapshot();
    if (!snapshot) return exit_failure;
    const text_finder finder(settings.text, field_index(settings.field));
    std::optional<std::uint64_t> found;
    if (settings.format == "csv") {
        csv_writer writer;
        found = find_all(*snapshot, finder, writer);
    } else {
        table_writer writer(snapshot->whole_records());
        found = find_all(*snapshot, finder, writer);
    }
    snapshot.reset();
    if (!output_succeeded() || !found) return exit_failure;
    return *found > 0 ? exit_success : exit_failure;
}

void add_find_options(CLI::App& command) {
    std::vector<std::string> names;
    for (const stored_field& f : record_fields) names.emplace_back(f.name);
    command.add_option("--field", settings.field, "Look only in the field NAME")
        ->option_text("NAME")
        ->check(CLI::IsMember(names));
    command.add_option("--format", settings.format,
                       "table: record number, ID, name, age, crime, end of punishment; "
                       "csv: all eighteen fields, with a header row")
        ->option_text("table|csv")
        ->check(CLI::IsMember({"table", "csv"}));
    command.add_option("TEXT", settings.text, "The text to look for")->required()->type_name("");
    command.footer(
        "Prints every record holding TEXT in any field (or in the field NAME), ignoring "
        "the case of ASCII letters, in register order. Exit status 0 when a record "
        "matched, 1 when none did.\n");
}

}  // namespace

const admin_command find_command = {"find", "Find the records holding a text", add_find_options,
                                    run_find};
