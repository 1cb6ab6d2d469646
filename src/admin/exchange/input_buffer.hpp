// An input file (or standard input) read in large chunks, for the readers
// of imported text. The readers take what they need from the front and ask
// for more; a piece not yet used moves to the front first. A file written
// in another encoding reaches the readers as UTF-8 (decode_from).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/text_encoding.hpp"
#include "storage.hpp"

class input_buffer {
public:
    // Reads from fd (not owned) named `name` in error messages, at most
    // `chunk` bytes a read. The buffer never grows past `limit` bytes.
    input_buffer(int fd, std::string name, std::size_t limit = default_limit,
                 std::size_t chunk = default_chunk);

    static constexpr std::size_t default_chunk = std::size_t{1} << 20;
    static constexpr std::size_t default_limit = std::size_t{64} << 20;

    // The file is in the decoder's encoding: what is held is its UTF-8.
    // Before the first read.
    void decode_from(stream_decoder decoder);

    // The bytes held and not yet used.
    std::string_view held() const { return {data_.get() + begin_, end_ - begin_}; }
    // Marks the first n bytes of held() as used.
    void consume(std::size_t n) { begin_ += n; }
    // Reads more after what is held. False at end of input, on a read
    // error or text not valid in the file's encoding (error() says which),
    // or when the buffer is full (full() is set).
    bool read_more();
    // At the input's end; not after a failed read, where a row cut short
    // must not pass for a whole one.
    bool at_end() const { return at_end_ && !error_; }
    bool full() const { return full_; }
    // What went wrong, as a sentence naming the input.
    const std::optional<std::string>& error() const { return error_; }
    const std::string& name() const { return name_; }
    // The limit as a reader says it: "64 MiB".
    std::string limit_text() const;

private:
    // Read into `to`: bytes as they are, or decoded. 0 at the end or on
    // an error.
    std::size_t read_raw(char* to, std::size_t room);
    std::size_t decode_into(char* to, std::size_t room);

    int fd_;
    std::string name_;
    std::size_t limit_;
    std::size_t chunk_;
    std::unique_ptr<char[]> data_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;
    bool full_ = false;
    std::optional<std::string> error_;

    // The file's own bytes not yet decoded, and the lines decoded so far
    // (for the line of a byte that is not valid).
    std::optional<stream_decoder> decoder_;
    std::vector<char> raw_;
    std::size_t raw_begin_ = 0;
    std::size_t raw_end_ = 0;
    bool raw_at_end_ = false;
    std::size_t lines_decoded_ = 0;
};
