/*
 * Redraws a single status line on standard error while a write proceeds. The writer asks chunk()
 * how much to copy, reports it with advance(), and calls flushing() once the copying is over;
 * show() decides whether enough time has passed to draw. Off a terminal, advance() and flushing()
 * return before changing anything.
 */
#include "cli/progress.h"

#include "cli/print.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace cli {

namespace {

constexpr std::uint64_t second_ns = 1000000000;
constexpr std::uint64_t delay_ns = second_ns;        // quiet for writes shorter than this
constexpr std::uint64_t interval_ns = second_ns / 4; // a few updates a second

// The monotonic clock does not jump when the date is set, so differences between two readings stay
// meaningful.
std::uint64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * second_ns + static_cast<std::uint64_t>(t.tv_nsec);
}

unsigned long long mib(std::uint64_t bytes) {
    return bytes >> 20;
}

} // namespace

progress::progress(const char* program, std::uint64_t total)
    : program_(program), enabled_(isatty(STDERR_FILENO) == 1), total_(total),
      started_ns_(now_ns()) {}

progress::~progress() {
    clear();
}

void progress::clear() {
    // Returns to the first column and erases to the end of the line; skipped when nothing has been
    // drawn.
    if (shown_) print(stderr, "\r\033[K");
    shown_ = false;
}

std::uint64_t progress::chunk(std::uint64_t rest) const {
    return std::min(rest, chunk_bytes);
}

void progress::advance(std::uint64_t length) {
    if (!enabled_) return;
    written_ += length;
    show(false);
}

void progress::flushing() {
    if (!enabled_) return;
    flushing_ = true;
    show(true);
}

void progress::show(bool now) {
    std::uint64_t t = now_ns();
    // now waives the quarter-second spacing but not the initial delay, so a short write stays
    // silent even when flushing.
    if (t - started_ns_ < delay_ns || (!now && t - last_shown_ns_ < interval_ns)) return;
    last_shown_ns_ = t;
    shown_ = true;
    // The total counts the gaps between payloads, which are never written.
    unsigned long long percent = flushing_ || total_ == 0 ? 100 : written_ * 100 / total_;
    if (flushing_) {
        print(stderr, "\r\033[K%s: %llu of %llu MiB (%llu %%), flushing to storage", program_,
              mib(written_), mib(total_), percent);
    } else {
        // The pace so far, and what it leaves for the rest.
        double seconds = static_cast<double>(t - started_ns_) / second_ns;
        double rate = static_cast<double>(written_) / (1 << 20) / seconds;
        // With 100 of 400 MiB written in 4 s, the rate is 25 MiB/s and 12 s are left. A zero rate
        // would divide by zero, so it shows 0. The subtraction is unsigned and relies on written_
        // not exceeding total_.
        double left = rate > 0 ? static_cast<double>(total_ - written_) / (1 << 20) / rate : 0;
        print(stderr, "\r\033[K%s: %llu of %llu MiB (%llu %%), %.0f MiB/s, %.0f s left", program_,
              mib(written_), mib(total_), percent, rate, left);
    }
    std::fflush(stderr);
}

} // namespace cli
