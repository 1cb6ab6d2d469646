// Where the admin tool's commands write: a file of their own (a backup's
// DEST, an export's -o FILE), text for standard output or such a file,
// and scratch files of the process's own, which no one else sees.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/destination.hpp"
#include "base/result.hpp"
#include "storage.hpp"

// "-" as the file a command writes names standard output, as "-" as the
// file import reads names standard input. (A file of that name is "./-".)
inline bool names_standard_output(std::string_view path) { return path == "-"; }

// storage's durable replacement of `target`, written as `temp` (for the
// tool's files and for import's new register).
result<durable_replacement> new_replacement(const std::string& target, const std::string& temp, mode_t mode);

// A file a command writes (a backup, an export's -o file, a kept copy, a
// new history), under the destination rules (destination.hpp): written
// under a temporary name beside it, locked while its writer lives, made
// durable and renamed into place only when complete (the durable
// replacement), mode 0600; removed on every other way out, also when a
// signal stops the tool. The leftovers of dead writers of the same
// destination go first, each one named to `say`.
class output_file {
public:
    static result<output_file> create(const std::string& path, const destination_rules& rules, const sayer& say);

    const std::string& path() const { return path_; }
    const std::string& temp_path() const { return file_.file().name(); }
    std::optional<failure> write(const void* buf, std::size_t count) { return file_.write(buf, count); }
    std::optional<failure> write(std::string_view text) { return file_.write(text); }
    // The rules checked once more, then in place.
    std::optional<failure> commit();

private:
    output_file(unfinished_file listed, durable_replacement file, unique_file lock_holder, std::string path,
                destination_rules rules)
        : cleanup_(std::move(listed)),
          file_(std::move(file)),
          lock_holder_(std::move(lock_holder)),
          path_(std::move(path)),
          rules_(rules) {}
    // Listed before the file is made and taken off the list only after it
    // is gone, so that a signal at any moment removes it (create).
    unfinished_file cleanup_;
    durable_replacement file_;
    unique_file lock_holder_;  // the writer's lock, until the file has its name
    std::string path_;
    destination_rules rules_;
};

// Copies every byte of `from`, from its start, in large reads.
std::optional<failure> copy_all(const unique_file& from, output_file& to);

// Text on its way to standard output (through the console) or to an output
// file, gathered in one buffer and written out a megabyte at a time. Text
// that neither flush() nor finish() wrote is dropped: what a command that
// fails has not written yet never appears.
class text_output {
public:
    // To standard output.
    text_output() : text_output(std::nullopt) {}
    // To the file, or to standard output when there is none.
    explicit text_output(std::optional<output_file> file);
    text_output(const text_output&) = delete;
    text_output& operator=(const text_output&) = delete;

    std::string& text() { return text_; }
    // Writes what has gathered once it is enough.
    std::optional<failure> maybe_flush() { return text_.size() < flush_at ? std::nullopt : flush(); }
    // Writes what has gathered. Standard output never fails here: finish()
    // tells whether everything reached it.
    std::optional<failure> flush();
    // Writes the rest, then puts the file in place, or makes sure that
    // everything reached standard output.
    std::optional<failure> finish();

    // Whether the text goes to a terminal, where stored text is shown
    // safely.
    bool to_terminal() const;

private:
    static constexpr std::size_t flush_at = std::size_t{1} << 20;
    std::optional<output_file> file_;
    std::string text_;
};

// Copies every byte of `from` to standard output (or the text's file).
std::optional<failure> copy_all(const unique_file& from, text_output& to);

// A file of the process's own beside `path` (in its directory, or in the
// temporary directory when that one may not be written), with no name,
// gone once closed: O_TMPFILE, or where the file system has none, a file
// made and removed at once.
result<unique_file> scratch_file_beside(const std::string& path);
