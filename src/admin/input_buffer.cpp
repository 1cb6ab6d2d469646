#include "input_buffer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

input_buffer::input_buffer(int fd, std::string name, std::size_t limit)
    : fd_(fd), name_(std::move(name)), limit_(limit), data_(2 * chunk) {}

bool input_buffer::read_more() {
    if (at_end_) return false;
    if (begin_ > 0) {
        std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (data_.size() - end_ < chunk) {
        if (data_.size() >= limit_) {
            full_ = true;
            return false;
        }
        data_.resize(std::min(limit_, data_.size() * 2));
    }
    for (;;) {
        ssize_t n = ::read(fd_, data_.data() + end_, data_.size() - end_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error_ = io_error{name_, "read", errno};
        if (n <= 0) {
            at_end_ = true;
            return false;
        }
        end_ += static_cast<std::size_t>(n);
        return true;
    }
}
