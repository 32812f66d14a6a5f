/*
 * Moves bytes that are already on the device from one range to another, and afterwards compares
 * such a copy with the range it came from. Both functions walk the length in chunks through
 * memory, look for a caught interruption before each chunk and end at the first error. The check
 * reads the source range again, so it must run while that range still holds its old bytes.
 */
#include "write/card_copy.h"

#include "input/read_error.h"
#include "target/io_checked.h"
#include "write/verify.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace conf {

namespace {

// 1 MiB bounds both the memory of a copy and the work done between two looks for an interruption.
constexpr std::size_t chunk = 1 << 20;

// Reads n bytes of the device at offset whole; a failing or short read fails the run, since
// the range lies within the card, and is told as a read of the target.
cli::result<> read_checked(os::device& dev, const target& t, std::uint8_t* buf, std::size_t n,
                           std::uint64_t offset) {
    os::read_result r = dev.read_at(buf, n, offset);
    if (r.error != 0) return read_error(t.name, r.error);
    // A short read brings no error number of its own, so EIO stands for it.
    if (r.done != n) return read_error(t.name, EIO);
    return {};
}

} // namespace

cli::result<> copy_within(os::device& dev, const target& t, const bootfs::card_copy& c,
                          cli::progress& bar) {
    std::vector<std::uint8_t> buf(
        static_cast<std::size_t>(std::min<std::uint64_t>(c.length, chunk)));
    // A length of 2621440 goes as 1048576, 1048576 and 524288 bytes; a length of 0 does nothing.
    // Chunks go upwards, so beyond one chunk the destination must not begin inside the source
    // range: its bytes would be overwritten before they are read.
    for (std::uint64_t done = 0; done < c.length;) {
        if (auto stop = check_interruption(t, true); !stop) return stop;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(c.length - done, chunk));
        if (auto read = read_checked(dev, t, buf.data(), n, c.source_offset + done); !read)
            return read;
        if (auto written = checked_write(dev, buf.data(), n, c.offset + done); !written)
            return written;
        bar.advance(n);
        done += n;
    }
    return {};
}

cli::result<> check_copy(os::device& dev, const target& t, const bootfs::card_check& check) {
    const bootfs::card_copy& made = check.copy;
    // Before the first read, since cached pages could match while storage holds something else.
    dev.drop_cache();
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(made.length, chunk));
    std::vector<std::uint8_t> copy(size), source(size);
    for (std::uint64_t done = 0; done < made.length;) {
        if (auto stop = check_interruption(t, true); !stop) return stop;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(made.length - done, chunk));
        if (auto read = read_checked(dev, t, copy.data(), n, made.offset + done); !read)
            return read;
        if (auto read = read_checked(dev, t, source.data(), n, made.source_offset + done); !read)
            return read;
        // Bounded by n, not by the buffer: a shorter last chunk leaves bytes of the chunk before
        // behind it.
        auto [c, o] = std::mismatch(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(n),
                                    source.begin());
        // The error gives the place in the copy, not in the source: with the copy at 4096, done at
        // 1048576 and the sixth byte differing, 4096 + 1048576 + 5 = 1052677.
        if (c != copy.begin() + static_cast<std::ptrdiff_t>(n))
            return verification_error(made.offset + done +
                                      static_cast<std::uint64_t>(c - copy.begin()));
        done += n;
    }
    return {};
}

} // namespace conf
