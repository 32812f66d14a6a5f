#include "os/io.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace os {

namespace {

constexpr std::size_t copy_buffer_size = 1 << 20;
// Large requests keep the number of calls low; the kernel may do less per call.
constexpr std::uint64_t max_kernel_request = std::uint64_t{1} << 30;

off_t as_off(std::uint64_t offset) {
    return static_cast<off_t>(offset);
}

// Lets the kernel copy what it can. Where it refuses, fails or stops early, the buffered loop
// goes on from the offsets reached and meets any real error again.
std::uint64_t copy_in_kernel(int src, std::uint64_t& src_offset, int dst, std::uint64_t& dst_offset,
                             std::uint64_t max) {
    std::uint64_t copied = 0;
    while (copied < max) {
        loff_t in = as_off(src_offset), out = as_off(dst_offset);
        auto want = static_cast<std::size_t>(std::min(max - copied, max_kernel_request));
        ssize_t n = copy_file_range(src, &in, dst, &out, want, 0);
        if (n <= 0) break;
        copied += static_cast<std::uint64_t>(n);
        src_offset += static_cast<std::uint64_t>(n);
        dst_offset += static_cast<std::uint64_t>(n);
    }
    return copied;
}

// The kernel copies page by page; where the source and the destination start at different
// places within a page, as a payload at 67584 does against its file, it is half again slower
// than a plain copy through a large buffer, and no filesystem can share the blocks either.
bool same_place_in_page(std::uint64_t a, std::uint64_t b) {
    static const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return a % page == b % page;
}

} // namespace

int write_full(int fd, const void* buf, std::size_t len, std::uint64_t offset) {
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        ssize_t n = pwrite(fd, p, len, as_off(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        p += n;
        len -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

read_result read_full(int fd, void* buf, std::size_t len, std::uint64_t offset) {
    char* p = static_cast<char*>(buf);
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, p + done, len - done, as_off(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {done, errno};
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return {done, 0};
}

copy_result copy_range(int src, std::uint64_t src_offset, int dst, std::uint64_t dst_offset,
                       std::uint64_t max) {
    static char buffer[copy_buffer_size];
    copy_result r{0, 0, 0};
    if (same_place_in_page(src_offset, dst_offset))
        r.copied = copy_in_kernel(src, src_offset, dst, dst_offset, max);
    while (r.copied < max) {
        auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(max - r.copied, sizeof buffer));
        read_result got = read_full(src, buffer, want, src_offset);
        if (got.done > 0) r.write_error = write_full(dst, buffer, got.done, dst_offset);
        if (r.write_error != 0) return r;
        r.copied += got.done;
        src_offset += got.done;
        dst_offset += got.done;
        r.read_error = got.error;
        if (got.error != 0 || got.done < want) return r;
    }
    return r;
}

} // namespace os
