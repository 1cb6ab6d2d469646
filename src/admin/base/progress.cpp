/*
 * Keeps one status line on standard error up to date from a thread of its own. Workers only bump
 * atomic counters; the drawer's thread turns them into text through line(), under the labels'
 * lock, and then writes it under `screen`. A progress_pause holds `screen` for its whole life, so
 * a redraw waits until the message is out. Meters nest: each remembers the one in hand before it
 * and puts it back, so they must end in reverse order of their making.
 */
#include "base/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "text.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// Standard error's terminal, shared by the drawer and the messages.
std::mutex screen;
// Changed only with `screen` held.
std::atomic<bool> line_shown{false};  // read by a signal's handler too

constexpr auto redraw_every = std::chrono::milliseconds(100);
constexpr double default_delay_seconds = 2;

// How long work runs before its line is drawn: PRISONER_ADMIN_PROGRESS_AFTER
// seconds when it holds a number, 0 or more; else the default.
std::chrono::milliseconds delay() {
    double seconds = default_delay_seconds;
    if (const char* given = std::getenv("PRISONER_ADMIN_PROGRESS_AFTER"); given && *given) {
        char* end = nullptr;
        const double read = std::strtod(given, &end);
        // Trailing characters reject the whole value: "1.5" gives 1500 ms, "5s" keeps the default
        // 2000 ms. The bounds also turn away NaN and infinity, which the cast below could not
        // hold.
        if (*end == '\0' && read >= 0 && read < 1e6) seconds = read;
    }
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

void write_to_standard_error(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Under `screen`.
void erase_line() {
    // With no line drawn nothing is written, so a pause leaves other text on the terminal alone.
    if (!line_shown.exchange(false)) return;
    write_to_standard_error("\r\x1b[K");
}

std::size_t standard_error_width() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// 1234567 as "1,234,567".
std::string with_commas(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever a multiple of three digits is left: for 1234567 at i = 1 (six
        // left) and i = 4 (three left).
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

}  // namespace

struct progress::labels {
    mutable std::mutex held;
    std::string what;
    std::uint64_t total;
    std::string unit;
    clock_type::time_point started = clock_type::now();
};

class progress::drawer {
public:
    // With no delay the line is drawn at once, before the work starts.
    explicit drawer(const progress& work) : work_(work), delay_(delay()) {
        if (delay_.count() == 0) draw();
        thread_ = std::thread([this] { run(); });
    }
    ~drawer() {
        {
            // Set under the lock, so that the thread cannot miss it between its check and its
            // wait.
            std::lock_guard lock(held_);
            stopping_ = true;
        }
        woken_.notify_all();
        // Joined before the erase; otherwise a last redraw could leave a line behind.
        thread_.join();
        std::lock_guard lock(screen);
        erase_line();
    }
    drawer(const drawer&) = delete;
    drawer& operator=(const drawer&) = delete;

private:
    void run() {
        std::unique_lock lock(held_);
        // Work that ends within the delay never shows a line.
        if (woken_.wait_for(lock, delay_, [this] { return stopping_; })) return;
        do {
            // Not held while drawing, which may wait for `screen` behind a message.
            lock.unlock();
            draw();
            lock.lock();
        } while (!woken_.wait_for(lock, redraw_every, [this] { return stopping_; }));
    }

    void draw() {
        std::string text = work_.line();
        // Cut short of the last column, so that the terminal never wraps
        // it and the erase always takes the whole line.
        const std::size_t width = standard_error_width();
        text.resize(cut_to_columns(text, width > 1 ? width - 1 : 1));
        std::lock_guard lock(screen);
        // The trailing erase clears what a longer earlier line left to the right.
        write_to_standard_error("\r" + text + "\x1b[K");
        line_shown = true;
    }

    const progress& work_;
    const std::chrono::milliseconds delay_;
    std::mutex held_;
    std::condition_variable woken_;
    bool stopping_ = false;
    std::thread thread_;
};

std::atomic<progress*> progress_detail::in_hand{nullptr};

progress::progress(std::string what, std::uint64_t total, std::string unit)
    : labels_(std::make_unique<labels>()), before_(progress_detail::in_hand.exchange(this)) {
    labels_->what = std::move(what);
    labels_->total = total;
    labels_->unit = std::move(unit);
    // Last, because the new thread may call line() at once and needs the labels filled in.
    if (isatty(STDERR_FILENO)) drawer_ = std::make_unique<drawer>(*this);
}

progress::~progress() {
    drawer_.reset();
    progress_detail::in_hand = before_;
}

void progress::stage(std::string what, std::uint64_t total, std::string unit) {
    // line() takes the same lock, so a redraw never pairs the new name with the old stage's count.
    std::lock_guard lock(labels_->held);
    labels_->what = std::move(what);
    labels_->total = total;
    labels_->unit = std::move(unit);
    labels_->started = clock_type::now();
    done_ = 0;
    bytes_done_ = 0;
    bytes_total_ = 0;
}

std::string progress::line() const {
    std::lock_guard lock(labels_->held);
    const double seconds = std::chrono::duration<double>(clock_type::now() - labels_->started).count();
    const std::uint64_t done = done_.load(std::memory_order_relaxed);
    const std::uint64_t total = labels_->total;
    if (total == 0 && labels_->unit.empty()) {
        return labels_->what + " (" + std::to_string(static_cast<std::uint64_t>(seconds)) + " s)";
    }
    std::string text = labels_->what + ": " + with_commas(done);
    if (total > 0) {
        text += " of " + with_commas(total) + " " + labels_->unit + " (" + std::to_string(done * 100 / total) + "%)";
    } else {
        text += " " + labels_->unit;
        const std::uint64_t bytes = bytes_total_.load(std::memory_order_relaxed);
        if (bytes > 0) {
            // The two byte counts are stored separately, so a redraw may see a newer count with an
            // older total; the cap keeps the share within 100%.
            const std::uint64_t read = std::min(bytes_done_.load(std::memory_order_relaxed), bytes);
            text += " (" + std::to_string(read * 100 / bytes) + "% of the file)";
        }
    }
    // No rate in the first half second, which also keeps the divisor away from zero.
    if (seconds >= 0.5) text += ", " + with_commas(static_cast<std::uint64_t>(done / seconds)) + " a second";
    return text;
}

progress_pause::progress_pause() {
    // The mutex is not recursive: a thread that holds a pause must not make another, call report()
    // or end a drawn meter.
    screen.lock();
    erase_line();
}

progress_pause::~progress_pause() { screen.unlock(); }

void erase_progress_line_at_signal() {
    // The interrupted thread may itself hold `screen`, so locking here could hang.
    if (line_shown.load()) {
        static constexpr char erase[] = "\r\x1b[K";
        (void)!::write(STDERR_FILENO, erase, sizeof erase - 1);
    }
}
