// Who is changing the register now: the operator logged in to the session,
// or the Unix user whose admin command (an import, a restore) is writing
// the register. The mark is the file `author` in the register directory,
// one line, "operator NAME" or "user NAME", mode 0600, there while the
// session or the command lasts; the history's watcher reads it to record
// each step's author.
//
// Its writer holds an exclusive lock on it (an open-file-description lock,
// on the file itself) from before it takes the name until it is removed;
// the lock goes with the writer's process. So a mark nobody holds a lock on
// was left by a program that was killed, and it is never believed. Only
// the holder of the session lock puts a mark, in place of any left before
// (renamed over it), and only a mark's writer removes it: its removal says
// that its writer lived until then.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage.hpp"

inline constexpr const char* author_file_name = "author";

struct change_author {
    enum class kind { operator_name, unix_user };
    kind who = kind::operator_name;
    std::string name;
};

// The word for a kind of author: "operator", "user"; and back.
std::string_view author_kind_word(change_author::kind who);
std::optional<change_author::kind> author_kind_named(std::string_view word);

// How an author is written, in the mark and wherever it is shown:
// "operator alice", "user root"; "unknown" for none. An operator's name
// holds no blank, so no operator is ever read as anything else.
std::string author_text(const std::optional<change_author>& author);
// The author a text of author_text names; nothing for "unknown" or a text
// that names none.
std::optional<change_author> author_from_text(std::string_view text);

// The Unix user running this program (its real user ID), by name.
change_author running_user();

class author_mark {
public:
    // Puts the mark: written under a temporary name, locked, then renamed
    // into place. Nothing, with the failed call in `error`, when it could
    // not be made.
    static std::optional<author_mark> put(const change_author& author, io_error& error);
    author_mark(author_mark&& other) noexcept = default;
    author_mark& operator=(author_mark&&) = delete;
    // Removes the mark. It also goes when the program ends by a signal
    // (it is listed as unfinished, storage.hpp).
    ~author_mark();

private:
    author_mark(unique_file file, unfinished_file listed) : listed_(std::move(listed)), file_(std::move(file)) {}
    unfinished_file listed_;
    unique_file file_;  // holds the lock
};

// A mark as a reader found it: the author it names, when its writer held
// it then, and the file itself, kept open to tell later whether that
// writer still holds it (a writer killed since lets go of it without
// removing it).
class author_reading {
public:
    author_reading() = default;
    author_reading(std::optional<change_author> author, unique_file file)
        : author_(std::move(author)), file_(std::move(file)) {}
    const std::optional<change_author>& author() const { return author_; }
    bool still_held() const;

private:
    std::optional<change_author> author_;
    unique_file file_;
};

// The mark (by default the working directory's) as it is now: no author
// when there is no mark, or one nobody holds.
author_reading read_author_mark(const char* path = author_file_name);
std::optional<change_author> current_author(const char* path = author_file_name);
