#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace conf {

// Whole-buffer write with a single call; anything less ends the run.
void write_checked(int fd, const void* buf, std::size_t len);

// Seek to an absolute offset, of the target or of a payload file.
off_t lseek_checked(int fd, off_t off);

// Copies the payload open at src_fd to the target's current position, leaving out a uImage
// header, and returns the number of bytes stored.
std::uint64_t write_fd_checked(int dest_fd, int src_fd, const char* path);

[[noreturn]] void fail_writing();

} // namespace conf
