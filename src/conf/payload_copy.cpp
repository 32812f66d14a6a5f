#include "os/fail.h"
#include "os/kernel_copy.h"
#include "data_space_limit.h"
#include "io_checked.h"
#include "payload_header.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace conf {

namespace {

constexpr std::size_t copy_buffer_size = 131072;

// Reads the first 64 bytes and leaves the payload positioned where its stored content begins.
void skip_or_report_header(int src_fd, const char* path) {
    lseek_checked(src_fd, 0);
    header_bytes bytes;
    if (read(src_fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
        switch (classify_header(bytes)) {
        case header_kind::uimage:
            std::printf("WARNING: Detected uImage header magic, skipping header (%s)\n", path);
            return;
        case header_kind::arm64_image:
            std::printf("Kernel Image detected: text_offset=0x%08x\n", kernel_text_offset(bytes));
            break;
        case header_kind::none:
            break;
        }
    }
    lseek_checked(src_fd, 0);
}

} // namespace

std::uint64_t write_fd_checked(int dest_fd, int src_fd, const char* path) {
    static char buffer[copy_buffer_size];
    skip_or_report_header(src_fd, path);
    // The kernel copies what it can; the loop below finishes, and meets the limit and any error.
    std::uint64_t count = os::copy_in_kernel(src_fd, dest_fd, max_payload_length);
    for (;;) {
        ssize_t n = read(src_fd, buffer, sizeof buffer);
        if (n < 0)
            fail_writing();
        if (n == 0)
            return count;
        // Checked before the write, so a length that cannot be recorded is never stored.
        if (count + static_cast<std::uint64_t>(n) > max_payload_length)
            fail_data_space_limit(path);
        errno = 0; // a short write sets no error number of its own
        if (write(dest_fd, buffer, static_cast<std::size_t>(n)) != n)
            fail_writing();
        count += static_cast<std::uint64_t>(n);
    }
}

} // namespace conf
