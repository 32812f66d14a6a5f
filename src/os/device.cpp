/*
 * Implements the descriptor-backed device by passing its transfers to the whole-transfer helpers
 * and its flushes and length changes to system calls, whose failures come back as error numbers.
 * It also compares a device stretch with a source file, reading through the device interface so
 * that other devices work too.
 */
#include "os/device.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

namespace {

// Special files such as /dev/null cannot be flushed; nothing written to them is at stake.
int flush_error(int result) {
    if (result == 0) return 0;
    // errno still belongs to the caller's flush here, so no other call may come between the two.
    return errno == EINVAL || errno == EROFS ? 0 : errno;
}

} // namespace

std::optional<std::uint64_t> block_device_size(int fd) {
    std::uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return std::nullopt;
    return bytes;
}

// A failed query and an unsupported file type both give 0, the same as an empty image.
std::uint64_t system_device::size() const {
    struct stat st;
    if (fstat(fd_, &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    if (S_ISBLK(st.st_mode)) return block_device_size(fd_).value_or(0);
    return 0;
}

read_result system_device::read_at(void* buf, std::size_t len, std::uint64_t offset) {
    return read_full(fd_, buf, len, offset);
}

int system_device::write_at(const void* buf, std::size_t len, std::uint64_t offset) {
    return write_full(fd_, buf, len, offset);
}

copy_result system_device::copy_from(int src, std::uint64_t src_offset, std::uint64_t offset,
                                     std::uint64_t max) {
    return copy_range(src, src_offset, fd_, offset, max);
}

copy_result system_device::copy_to(int dst, std::uint64_t dst_offset, std::uint64_t offset,
                                   std::uint64_t max) {
    return copy_range(fd_, offset, dst, dst_offset, max);
}

int system_device::flush() {
    return flush_error(fdatasync(fd_));
}

int system_device::sync() {
    return flush_error(fsync(fd_));
}

void system_device::drop_cache() {
    // Offset 0 with length 0 means the whole file. The kernel drops only pages already written
    // back, so a caller that wrote must sync first.
    posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
}

int system_device::truncate(std::uint64_t length) {
    return ftruncate(fd_, static_cast<off_t>(length)) == 0 ? 0 : errno;
}

comparison compare_with_source(device& d, std::uint64_t offset, int src, std::uint64_t src_offset,
                               std::uint64_t length, const std::function<bool()>& go_on) {
    // The buffers are static, too large to put on the stack lightly, and shared by all calls, so
    // comparisons must not overlap.
    static std::array<char, 1 << 20> source, stored;
    comparison c{0, 0, 0};
    while (c.same < length) {
        // Stopping here sets no error, so the caller must remember that its go_on refused, or it
        // would take the short count for a difference.
        if (go_on && !go_on()) return c;
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length - c.same, source.size()));
        read_result a = read_full(src, source.data(), n, src_offset + c.same);
        c.source_error = a.error;
        if (a.error != 0) return c;
        read_result b = d.read_at(stored.data(), n, offset + c.same);
        c.device_error = b.error;
        if (b.error != 0) return c;
        std::size_t both = std::min(a.done, b.done);
        auto first = std::mismatch(source.data(), source.data() + both, stored.data()).first;
        c.same += static_cast<std::uint64_t>(first - source.data());
        // Ends on a differing byte or a short read. If n is 100 and the source gives 60 equal
        // bytes, first stands at 60 and same grows by 60; looping again at the file's end would
        // never progress.
        if (first != source.data() + n) return c;
    }
    return c;
}

} // namespace os
