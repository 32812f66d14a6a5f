#include "verify.h"

#include "cli/fail.h"
#include "io_checked.h"
#include "os/io.h"

#include <algorithm>
#include <array>
#include <fcntl.h>

namespace conf {

namespace {

constexpr std::size_t chunk_size = 1 << 20;

// A partition that does not read back as written must not look valid to the boot loader.
[[noreturn]] void fail_at(int fd, std::uint64_t offset) {
    retract_superblock(fd);
    cli::fail("ERROR: verification failed at byte %llu of the partition\n",
              static_cast<unsigned long long>(offset));
}

// What cannot be read back is not verified either.
[[noreturn]] void fail_unread(int fd, int error) {
    retract_superblock(fd);
    fail_writing(error);
}

// Reads length bytes of the target at offset; a target that ends early fails where it ends.
void read_back(int fd, char* buf, std::size_t length, std::uint64_t offset) {
    os::read_result r = os::read_full(fd, buf, length, offset);
    if (r.error != 0) fail_unread(fd, r.error);
    if (r.done < length) fail_at(fd, offset + r.done);
}

void compare(int fd, const char* expected, const char* found, std::size_t length,
             std::uint64_t offset) {
    auto [e, f] = std::mismatch(expected, expected + length, found);
    if (e != expected + length) fail_at(fd, offset + static_cast<std::uint64_t>(e - expected));
}

void verify_payload(const planned_payload& p, const target& t) {
    const int fd = t.fd;
    static std::array<char, chunk_size> source, stored;
    for (std::uint64_t done = 0; done < p.length;) {
        stop_if_interrupted(t, true);
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(p.length - done, chunk_size));
        os::read_result r = os::read_full(p.source->fd, source.data(), n, p.skipped + done);
        if (r.error != 0) fail_unread(fd, r.error);
        read_back(fd, stored.data(), n, p.offset + done);
        // A source that has since become shorter no longer matches what was stored.
        compare(fd, source.data(), stored.data(), r.done, p.offset + done);
        if (r.done < n) fail_at(fd, p.offset + done + r.done);
        done += n;
    }
}

} // namespace

std::uint64_t verify_partition(const plan& p, const target& t) {
    // Once the partition is on storage, dropping the cached copy makes the reads below come
    // from the device, where a card that lies about its writes shows it.
    flush_partition_checked(t.fd);
    posix_fadvise(t.fd, 0, 0, POSIX_FADV_DONTNEED);
    static metadata_blocks stored;
    read_back(t.fd, reinterpret_cast<char*>(stored.data()), sizeof stored, 0);
    compare(t.fd, reinterpret_cast<const char*>(p.blocks.data()),
            reinterpret_cast<const char*>(stored.data()), sizeof stored, 0);
    std::uint64_t compared = sizeof stored;
    for (const planned_payload& payload : p.payloads) {
        verify_payload(payload, t);
        compared += payload.length;
    }
    return compared;
}

} // namespace conf
