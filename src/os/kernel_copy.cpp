#include "kernel_copy.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

namespace {

// Large requests keep the number of calls low; the kernel may do less per call.
constexpr std::uint64_t max_request = std::uint64_t{1} << 30;

} // namespace

std::uint64_t copy_in_kernel(int src_fd, int dest_fd, std::uint64_t max_bytes) {
    struct stat st;
    if (fstat(src_fd, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    std::uint64_t copied = 0;
    while (copied < max_bytes) {
        auto want = static_cast<std::size_t>(std::min(max_bytes - copied, max_request));
        ssize_t n = copy_file_range(src_fd, nullptr, dest_fd, nullptr, want, 0);
        if (n <= 0)
            break; // an error here is met again, and reported, by the read/write loop
        copied += static_cast<std::uint64_t>(n);
    }
    return copied;
}

} // namespace os
