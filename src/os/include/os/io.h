#pragma once

// Whole transfers at explicit offsets. A call that moves fewer bytes than asked is continued
// with the rest; only a call that fails ends a transfer, and its own error number says why.

#include <cstddef>
#include <cstdint>

namespace os {

// Writes all len bytes at offset. Returns 0, or the error number of the call that failed
// (ENOSPC for a call that stored nothing).
int write_full(int fd, const void* buf, std::size_t len, std::uint64_t offset);

struct read_result {
    std::size_t done; // bytes read: less than asked only at the end of the file or on an error
    int error;        // 0, or the error number of the call that failed
};

read_result read_full(int fd, void* buf, std::size_t len, std::uint64_t offset);

struct copy_result {
    std::uint64_t copied;
    int read_error;  // 0, or why reading the source failed
    int write_error; // 0, or why writing the destination failed
};

// Copies up to max bytes from src at src_offset to dst at dst_offset, in the kernel where it
// can and through a buffer where it cannot. Stops at the end of the source, after max bytes or
// at the first failing call.
copy_result copy_range(int src, std::uint64_t src_offset, int dst, std::uint64_t dst_offset,
                       std::uint64_t max);

} // namespace os
