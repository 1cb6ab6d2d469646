// An array of zeroed elements in a mapping of memory of its own that asks
// for huge pages: a large table touched at random costs a page fault and a
// page walk per 4 KiB page, which a few 2 MiB pages spare. Without huge
// pages it works the same, only slower.
//
// An array filled in order from several threads at once is better off in
// small pages (`pages::small`): the first touch of a huge page clears all
// of its 2 MiB at once while every other thread that reaches that page
// waits, where small pages are cleared by the thread that touches each.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <new>

enum class pages { huge, small };

template <typename T>
class huge_page_array {
public:
    explicit huge_page_array(std::size_t count, pages size = pages::huge)
        : bytes_(std::max<std::size_t>(count, 1) * sizeof(T)) {
        void* memory = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) throw std::bad_alloc();
        if (size == pages::huge) (void)madvise(memory, bytes_, MADV_HUGEPAGE);
        elements_ = static_cast<T*>(memory);
    }
    huge_page_array(const huge_page_array&) = delete;
    huge_page_array& operator=(const huge_page_array&) = delete;
    ~huge_page_array() { munmap(elements_, bytes_); }

    T* data() const { return elements_; }
    T& operator[](std::size_t i) { return elements_[i]; }
    const T& operator[](std::size_t i) const { return elements_[i]; }

private:
    std::size_t bytes_;
    T* elements_;
};
