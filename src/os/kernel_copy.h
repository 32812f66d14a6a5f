#pragma once

#include <cstdint>

namespace os {

// Lets the kernel copy up to max_bytes from src_fd's position to dest_fd's, advancing both,
// when src_fd is a regular file. Returns how many bytes it copied; where the kernel refuses,
// fails or stops early, the caller's read/write loop finishes from the positions left behind.
std::uint64_t copy_in_kernel(int src_fd, int dest_fd, std::uint64_t max_bytes);

} // namespace os
