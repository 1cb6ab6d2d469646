// An input file (or standard input) read in large chunks, for the readers
// of imported text. The readers take what they need from the front and ask
// for more; a piece not yet used moves to the front first.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage.hpp"

class input_buffer {
public:
    // Reads from fd (not owned) named `name` in error messages, at most
    // `chunk` bytes a read. The buffer never grows past `limit` bytes.
    input_buffer(int fd, std::string name, std::size_t limit = default_limit,
                 std::size_t chunk = default_chunk);

    static constexpr std::size_t default_chunk = std::size_t{1} << 20;
    static constexpr std::size_t default_limit = std::size_t{64} << 20;

    // The bytes held and not yet used.
    std::string_view held() const { return {data_.data() + begin_, end_ - begin_}; }
    // Marks the first n bytes of held() as used.
    void consume(std::size_t n) { begin_ += n; }
    // Reads more after what is held. False at end of input, on a read
    // error (error() is set), or when the buffer is full (full() is set).
    bool read_more();
    bool at_end() const { return at_end_; }
    bool full() const { return full_; }
    const std::optional<io_error>& error() const { return error_; }
    const std::string& name() const { return name_; }
    // The limit as a reader says it: "64 MiB".
    std::string limit_text() const;

private:
    int fd_;
    std::string name_;
    std::size_t limit_;
    std::size_t chunk_;
    std::vector<char> data_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;
    bool full_ = false;
    std::optional<io_error> error_;
};
