#include "write/card_copy.h"

#include "cli/fail.h"
#include "target/io_checked.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace conf {

namespace {

constexpr std::size_t chunk = 1 << 20;

// Reads n bytes of the device at offset whole; a failing or short read ends the run, since the
// range lies within the card, and is told as a read of the target.
void read_checked(os::device& dev, const target& t, std::uint8_t* buf, std::size_t n,
                  std::uint64_t offset) {
    os::read_result r = dev.read_at(buf, n, offset);
    if (r.error != 0) fail_reading(t.name, r.error);
    if (r.done != n) fail_reading(t.name, EIO);
}

} // namespace

void copy_within(os::device& dev, const target& t, const bootfs::write_step& s,
                 cli::progress& bar) {
    std::vector<std::uint8_t> buf(
        static_cast<std::size_t>(std::min<std::uint64_t>(s.length, chunk)));
    for (std::uint64_t done = 0; done < s.length;) {
        stop_if_interrupted(t, true);
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(s.length - done, chunk));
        read_checked(dev, t, buf.data(), n, s.source_offset + done);
        write_checked(dev, buf.data(), n, s.offset + done);
        bar.advance(n);
        done += n;
    }
}

void check_copy(os::device& dev, const target& t, const bootfs::write_step& s) {
    dev.drop_cache();
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(s.length, chunk));
    std::vector<std::uint8_t> copy(size), source(size);
    for (std::uint64_t done = 0; done < s.length;) {
        stop_if_interrupted(t, true);
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(s.length - done, chunk));
        read_checked(dev, t, copy.data(), n, s.offset + done);
        read_checked(dev, t, source.data(), n, s.source_offset + done);
        auto [c, o] = std::mismatch(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(n),
                                    source.begin());
        if (c != copy.begin() + static_cast<std::ptrdiff_t>(n))
            cli::fail("ERROR: verification failed at byte %llu of the partition\n",
                      static_cast<unsigned long long>(
                          s.offset + done + static_cast<std::uint64_t>(c - copy.begin())));
        done += n;
    }
}

} // namespace conf
