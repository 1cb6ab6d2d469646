// Where the admin tool's commands write: a file of their own (a backup's
// DEST, an export's -o FILE), and text for standard output or such a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "command.hpp"
#include "result.hpp"
#include "storage.hpp"

// "-" as the file a command writes names standard output, as "-" as the
// file import reads names standard input. (A file of that name is "./-".)
inline bool names_standard_output(std::string_view path) { return path == "-"; }

// Why a command must not write `path` whatever its flags, as a sentence
// that names it once: a directory stands there ("DEST is a directory").
std::optional<failure> refused_directory(const std::string& path);

// storage's durable replacement of `target`, written as `temp` (for the
// tool's files and for import's new register).
result<durable_replacement> new_replacement(const std::string& target, const std::string& temp, mode_t mode);

// A file a command writes: under a temporary name beside it, made durable
// and renamed into place only when complete (the durable replacement), mode
// 0600; removed on every other way out, also when a signal stops the tool.
// An existing file is replaced only when `replace` is set; a directory at
// `path` never is.
class output_file {
public:
    static result<output_file> create(const std::string& path, bool replace);

    const std::string& path() const { return path_; }
    const std::string& temp_path() const { return file_.file().name(); }
    std::optional<failure> write(const void* buf, std::size_t count) { return file_.write(buf, count); }
    std::optional<failure> write(std::string_view text) { return file_.write(text); }
    std::optional<failure> commit();

private:
    output_file(durable_replacement file, std::string path, bool replace)
        : cleanup_(file.file().name()),
          file_(std::move(file)),
          path_(std::move(path)),
          replace_(replace) {}
    // Listed before the file is made and taken off the list only after it
    // is gone, so that a signal at any moment removes it.
    unfinished_file cleanup_;
    durable_replacement file_;
    std::string path_;
    bool replace_;
};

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
