/*
 * Keeps the unused bytes between begin_ and end_ of one growing vector, sliding them to the front
 * and reading from the descriptor behind them.
 */
#include "input_buffer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

input_buffer::input_buffer(int fd, std::string name, std::size_t limit, std::size_t chunk)
    : fd_(fd), name_(std::move(name)), limit_(limit), chunk_(chunk), data_(std::min(limit, 2 * chunk)) {}

bool input_buffer::read_more() {
    if (at_end_) return false;
    if (begin_ > 0) {
        std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // Makes room for a whole chunk, at least doubling the buffer until limit_ stops it, so a long
    // line costs few copies.
    if (data_.size() - end_ < chunk_ && data_.size() < limit_) {
        data_.resize(std::min(limit_, std::max(data_.size() * 2, end_ + chunk_)));
    }
    if (end_ == data_.size()) {
        full_ = true;
        return false;
    }
    for (;;) {
        ssize_t n = ::read(fd_, data_.data() + end_, std::min(chunk_, data_.size() - end_));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error_ = io_error{name_, "read", errno};
        // End of input and a read error both end reading for good; the bytes already held stay
        // usable.
        if (n <= 0) {
            at_end_ = true;
            return false;
        }
        end_ += static_cast<std::size_t>(n);
        return true;
    }
}

std::string input_buffer::limit_text() const {
    if (limit_ % (std::size_t{1} << 20) == 0) return std::to_string(limit_ >> 20) + " MiB";
    return std::to_string(limit_) + " bytes";
}
