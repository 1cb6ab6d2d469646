// Writes a register of N prisoner records for the benchmark, in the records
// file's own layout (struct rcrd, 386 bytes each, back to back).
//
//   prisoner-record-make-register [COUNT [FILE]]
//
// COUNT defaults to 1,000,000 and FILE to `filename`. The field texts are
// drawn from small tables with a fixed seed, so the same COUNT always gives
// the same file. The IDs are "P" and eight digits, a scrambled sequence
// with no repeats, so that no two records share an ID and neighbours do not
// share their last digits.
//
// On success it prints one line: the ID of the last record, then two IDs
// that are stored nowhere in the file (for a search that finds nothing and
// for an add that finds no duplicate).
#include "record.hpp"
#include "storage.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// IDs are the record number run through a bijection of [0, 10^8): an
// affine map with a multiplier prime to 10^8.
constexpr std::uint64_t id_space = 100'000'000;
constexpr std::uint64_t id_multiplier = 48'271;
constexpr std::uint64_t id_offset = 12'345'679;
static_assert(id_multiplier % 2 != 0 && id_multiplier % 5 != 0);

std::string id_of(std::uint64_t number) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "P%08llu",
                  static_cast<unsigned long long>((number * id_multiplier + id_offset) % id_space));
    return digits;
}

// A small, fast, fixed-seed generator: the register is the same every time.
class xorshift {
public:
    std::uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }
    template <typename Table>
    std::string_view pick(const Table& table) { return table[below(std::size(table))]; }

private:
    std::uint64_t state_ = 0x9e3779b97f4a7c15ULL;
};

constexpr std::string_view first_names[] = {
    "James", "Maria", "Robert", "Linda", "Michael", "Elena", "David", "Sarah",
    "Thomas", "Agnes", "Daniel", "Nadia", "Samuel", "Irene", "Victor", "Rosa",
    "Oliver", "Hannah", "Marcus", "Judith", "Peter", "Clara", "George", "Ruth"};
constexpr std::string_view last_names[] = {
    "Holloway", "Okafor", "Brennan", "Lindqvist", "Moreau", "Castillo",
    "Whitaker", "Novak", "Fitzgerald", "Achterberg", "Marsh", "Delacroix",
    "Kowalski", "Pemberton", "Santos", "Ferreira", "Gallagher", "Hughes"};
constexpr std::string_view genders[] = {"Male", "Female"};
constexpr std::string_view hair_colours[] = {"Black", "Brown", "Blond", "Red", "Grey",
                                             "White", "Auburn", "Bald"};
constexpr std::string_view eye_colours[] = {"Brown", "Blue", "Green", "Hazel", "Grey",
                                            "Amber"};
constexpr std::string_view crimes[] = {
    "Armed robbery", "Burglary", "Fraud", "Assault causing bodily harm",
    "Embezzlement", "Arson", "Drug trafficking", "Forgery of documents",
    "Manslaughter", "Car theft", "Smuggling", "Extortion"};
constexpr std::string_view towns[] = {
    "Eastbridge", "Northwick", "Harrowgate", "Millbrook", "Stonehaven",
    "Westmere", "Ashford", "Redcliffe", "Kingsport", "Marlow"};
constexpr std::string_view courts[] = {"District Court", "Crown Court",
                                       "High Court", "County Court"};
constexpr std::string_view sentences[] = {
    "years imprisonment", "years imprisonment, no parole",
    "years with hard labour", "years, suspended after half"};
constexpr std::string_view relations[] = {"Mother", "Father", "Wife", "Husband",
                                          "Brother", "Sister", "Son", "Daughter",
                                          "Friend", "Uncle", "Aunt"};

// Stores text in a field, cut to leave room for its NUL; the rest stays zero.
template <std::size_t width>
void put(char (&field)[width], std::string_view text) {
    const std::size_t length = text.size() < width ? text.size() : width - 1;
    std::memcpy(field, text.data(), length);
}

std::string joined(std::string_view a, std::string_view b) {
    std::string text(a);
    text += ' ';
    text += b;
    return text;
}

std::string date_text(xorshift& random, int first_year) {
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d",
                  first_year + static_cast<int>(random.below(12)),
                  1 + static_cast<int>(random.below(12)),
                  1 + static_cast<int>(random.below(28)));
    return text;
}

std::string number_text(std::uint64_t number, std::string_view unit) {
    std::string text = std::to_string(number);
    text += unit;
    return text;
}

rcrd make_record(std::uint64_t number, xorshift& random) {
    rcrd r{};
    put(r.pri_id, id_of(number));
    put(r.pri_name, joined(random.pick(first_names), random.pick(last_names)));
    put(r.pri_age, std::to_string(18 + random.below(63)));
    put(r.pri_gender, random.pick(genders));
    put(r.pri_weight, number_text(50 + random.below(70), " kg"));
    put(r.pri_height, number_text(150 + random.below(50), " cm"));
    put(r.pri_haircolor, random.pick(hair_colours));
    put(r.pri_eyecolor, random.pick(eye_colours));
    put(r.pri_crime, random.pick(crimes));
    put(r.pri_convictedf, random.pick(towns));
    put(r.place_court, joined(random.pick(courts), std::to_string(1 + random.below(9))));
    put(r.pri_lawyer, joined(random.pick(first_names), random.pick(last_names)));
    put(r.pri_punishment, joined(std::to_string(1 + random.below(25)), random.pick(sentences)));
    put(r.pri_punishments, date_text(random, 2008));
    put(r.pri_punishmented, date_text(random, 2024));
    put(r.pri_emergencys, joined(random.pick(first_names), random.pick(last_names)));
    put(r.pri_emergencies, random.pick(relations));
    put(r.pri_emergence, "+44 7" + std::to_string(100'000'000 + random.below(900'000'000)));
    return r;
}

// Writes the records in runs of a few thousand, so memory stays small
// whatever the count.
bool write_register(std::FILE* file, std::uint64_t count) {
    constexpr std::size_t run = 4096;
    std::vector<rcrd> records;
    records.reserve(run);
    xorshift random;
    for (std::uint64_t number = 0; number < count;) {
        records.clear();
        for (; number < count && records.size() < run; ++number)
            records.push_back(make_record(number, random));
        if (std::fwrite(records.data(), sizeof(rcrd), records.size(), file) != records.size())
            return false;
    }
    return true;
}

bool parse_count(const char* text, std::uint64_t& count) {
    const char* end = text + std::strlen(text);
    const auto [rest, error] = std::from_chars(text, end, count);
    return error == std::errc{} && rest == end && count > 0 && count + 2 <= id_space;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t count = 1'000'000;
    if (argc > 3 || (argc >= 2 && !parse_count(argv[1], count))) {
        std::fprintf(stderr, "usage: %s [COUNT [FILE]]  (COUNT from 1 to %llu)\n", argv[0],
                     static_cast<unsigned long long>(id_space - 2));
        return 2;
    }
    const char* path = argc == 3 ? argv[2] : records_file_name;
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", argv[0], path, std::strerror(errno));
        return 1;
    }
    const bool written = write_register(file, count);
    if (std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], path, std::strerror(errno));
        std::remove(path);
        return 1;
    }
    std::printf("%s %s %s\n", id_of(count - 1).c_str(), id_of(count).c_str(),
                id_of(count + 1).c_str());
    return 0;
}
