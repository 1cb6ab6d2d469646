// A record's text as the formats take it: its eighteen values as stored,
// or as UTF-8 (checked, or converted from the register's 8-bit encoding),
// and the records whose text is not valid, as check, export, diff, log,
// sync and the mirror name them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/first_few.hpp"
#include "base/result.hpp"
#include "exchange/text_encoding.hpp"
#include "record.hpp"

using field_values = std::array<std::string_view, record_field_count>;

// The records with a field whose text is not valid (UTF-8, or the 8-bit
// encoding named), as check and export name them: the first few, and how
// many in all.
class invalid_text_records {
public:
    struct entry {
        std::uint64_t number;
        std::string id;  // shown safely
        std::size_t field;
        std::string stored_id;  // as stored
    };
    explicit invalid_text_records(std::size_t named) : named_(named) {}
    void add(std::uint64_t number, const rcrd& r, std::size_t field);
    // Those another part of the register found, after these.
    void absorb(const invalid_text_records& later);
    std::uint64_t count() const { return count_; }
    const std::vector<entry>& first() const { return first_; }

    // Whether other text of the register is UTF-8 beyond ASCII: then it
    // mixes UTF-8 with 8-bit text, which --encoding would not mend (it
    // would turn the UTF-8 into other characters).
    bool utf8_too = false;

private:
    std::size_t named_;
    std::uint64_t count_ = 0;
    std::vector<entry> first_;
};

// What to do about such records in a register that mixes encodings, where
// naming one would not mend them.
std::string_view mixed_text_advice();

// check's note on such records: no problem of the register's (it may hold
// any 8-bit text), but the formats that hold Unicode need its encoding
// named (the advice).
std::string not_utf8_note(const invalid_text_records& records);
inline constexpr std::string_view not_utf8_advice =
    "export --format jsonl, sqlite and postgresql need --encoding ENC, the register's 8-bit encoding (cp1252, "
    "latin1, ...)";
// The advice for these records: that one, or, in a register that mixes
// encodings, to mend them.
std::string not_utf8_advice_of(const invalid_text_records& records);

// The records of a run with a field that is not valid UTF-8, numbered from
// `first`, into `into`. A run of ASCII alone, the most common, is told by
// one look at its bytes, and so is each record of ASCII in another run.
void find_not_utf8(std::span<const rcrd> run, std::uint64_t first, invalid_text_records& into);

// The eighteen values of a record: as stored, or as UTF-8 (checked, or
// converted from the register's 8-bit encoding).
class record_text {
public:
    enum class form { as_stored, utf8 };
    record_text(form wanted, std::optional<text_converter> converter);

    // Fills `values` from r; valid until the next call. On a field that is
    // not valid in its encoding returns the field's index.
    std::optional<std::size_t> prepare(const rcrd& r, field_values& values);
    // Whether prepare can fail at all.
    bool checks() const { return wanted_ == form::utf8; }
    // The records whose text failed: the sentence that ends the command,
    // which says what came of it (`outcome`: "nothing was exported"), and
    // before it, when there are several, a line for each of the first few
    // and one counting the rest, each handed to `show`.
    failure problem(const invalid_text_records& records, std::string_view outcome, const first_few::shower& show) const;
    // Whether a record prepared so far held UTF-8 beyond ASCII (with no
    // encoding named).
    bool saw_utf8() const { return saw_utf8_; }

private:
    form wanted_;
    std::optional<text_converter> converter_;
    std::array<std::string, record_field_count> converted_;
    bool saw_utf8_ = false;
};
