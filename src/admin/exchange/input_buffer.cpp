#include "exchange/input_buffer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// The whole limit at once, not initialized: a page of it takes memory only
// once a read reaches it, and the buffer never moves to grow.
input_buffer::input_buffer(int fd, std::string name, std::size_t limit, std::size_t chunk)
    : fd_(fd), name_(std::move(name)), limit_(limit), chunk_(chunk), data_(new char[limit]) {}

void input_buffer::decode_from(stream_decoder decoder) {
    decoder_.emplace(std::move(decoder));
    // Room for a read and the start of a character before it.
    raw_.resize(std::min(chunk_, limit_) + 32);
}

bool input_buffer::read_more() {
    if (at_end_) return false;
    if (begin_ > 0) {
        std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == limit_) {
        full_ = true;
        return false;
    }
    // Decoded text takes what room there is up to a piece and a little
    // more: a character's UTF-8 may be longer than its bytes read.
    const std::size_t room = std::min(limit_ - end_, decoder_ ? chunk_ + 16 : chunk_);
    const std::size_t n = decoder_ ? decode_into(data_.get() + end_, room) : read_raw(data_.get() + end_, room);
    if (full_) return false;
    if (n == 0) {
        at_end_ = true;
        return false;
    }
    end_ += n;
    return true;
}

std::size_t input_buffer::read_raw(char* to, std::size_t room) {
    for (;;) {
        ssize_t n = ::read(fd_, to, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error_ = io_error{name_, "read", errno}.message();
        return n < 0 ? 0 : static_cast<std::size_t>(n);
    }
}

std::size_t input_buffer::decode_into(char* to, std::size_t room) {
    for (;;) {
        const std::string_view pending(raw_.data() + raw_begin_, raw_end_ - raw_begin_);
        const auto step = decoder_->decode(pending, to, room, raw_at_end_);
        raw_begin_ += step.used;
        lines_decoded_ += static_cast<std::size_t>(std::count(to, to + step.written, '\n'));
        using stop = stream_decoder::stop;
        // What came before a sequence that is not valid goes out first; the
        // next read stops at it.
        if (step.why == stop::invalid && step.written == 0) {
            error_ = name_ + ", line " + std::to_string(lines_decoded_ + 1) + ": text that is not valid " +
                     decoder_->encoding() + " (--input-encoding names the file's encoding)";
            return 0;
        }
        // Something decoded, or nothing more to come.
        if (step.written > 0 || raw_at_end_) return step.written;
        // No room for the next character.
        if (step.why == stop::output_full) {
            full_ = true;
            return 0;
        }
        // Nothing pending, or only the start of a character: it goes to
        // the front, and more of the file comes after it.
        std::memmove(raw_.data(), raw_.data() + raw_begin_, raw_end_ - raw_begin_);
        raw_end_ -= raw_begin_;
        raw_begin_ = 0;
        const std::size_t n = read_raw(raw_.data() + raw_end_, std::min(chunk_, raw_.size() - raw_end_));
        if (error_) return 0;
        raw_end_ += n;
        raw_at_end_ = n == 0;
    }
}

std::string input_buffer::limit_text() const {
    if (limit_ % (std::size_t{1} << 20) == 0) return std::to_string(limit_ >> 20) + " MiB";
    return std::to_string(limit_) + " bytes";
}
