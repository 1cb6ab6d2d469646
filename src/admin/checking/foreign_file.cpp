/*
 * Reads the head of a file once and tries it against each look-alike in a fixed order: a
 * register's ID, an SQLite database, a byte-order mark, an opening brace, a CSV header. The first
 * match decides the answer. An empty or unreadable file and an unrecognised one all give nothing,
 * which leaves the verdict to the caller's own read.
 */
#include "checking/foreign_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "exchange/csv.hpp"
#include "history/history.hpp"
#include "record.hpp"

namespace {

// Enough of a file for its first line and an SQLite header.
constexpr std::size_t head_size = 4096;

struct text_kind {
    std::string_view start;
    std::string_view what;
};
constexpr text_kind marked_text[] = {
    {"\xEF\xBB\xBF",
     "begins with a byte-order mark: it is text, such as the CSV export --spreadsheet writes, not a register; "
     "import reads it (with --spreadsheet, a file export --spreadsheet wrote)"},
    {"\xFF\xFE", "is UTF-16 text, not a register; import --input-encoding UTF-16 reads it"},
    {"\xFE\xFF", "is UTF-16 text, not a register; import --input-encoding UTF-16 reads it"},
};

// With no newline in the head, find gives npos and substr takes the whole head as the line.
std::string_view first_line(std::string_view head) { return head.substr(0, head.find('\n')); }

std::optional<std::string> kind_of_head(std::string_view head) {
    switch (database_kind_of(head)) {
        case database_kind::history:
            return "is a history, not a register; --as-of TIME --history FILE reads the register as it stood "
                   "at TIME from it";
        case database_kind::other:
            return "is an SQLite database, not a register (such as export --format sqlite writes); import reads "
                   "its rows as CSV or JSON Lines";
        case database_kind::none:
            break;
    }
    for (const text_kind& kind : marked_text) {
        if (head.starts_with(kind.start)) return std::string(kind.what);
    }
    // Leading blanks and line ends are skipped, so "\n {" still counts as JSON Lines; a head of
    // blanks alone gives npos and must not be indexed.
    const std::size_t first = head.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && head[first] == '{') {
        return "looks like JSON Lines (it begins with an object), not a register; import --format jsonl reads it";
    }
    if (looks_like_csv_header(first_line(head))) {
        return "looks like CSV (its first line names the register's fields), not a register; import reads it";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> foreign_content(const unique_file& file) {
    char bytes[head_size];
    ssize_t n;
    do n = pread(file.fd(), bytes, sizeof bytes, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;  // empty, or unreadable: the read that follows says so
    const std::string_view head(bytes, static_cast<std::size_t>(n));
    // This test has to come before the others, so that a register is never refused. An SQLite
    // header still gets past it: its first NUL is its 16th byte, beyond the ten of an ID.
    if (head.substr(0, id_width).find('\0') != std::string_view::npos) return std::nullopt;
    return kind_of_head(head);
}
