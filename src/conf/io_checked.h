#pragma once

#include "progress.h"

#include <cstddef>
#include <cstdint>

namespace conf {

// "ERROR: failed writing bootfs!!! <error>", the end of every failing write.
[[noreturn]] void fail_writing(int error);

// Writes the whole buffer at the offset; a failing call ends the run.
void write_checked(int fd, const void* buf, std::size_t len, std::uint64_t offset);

// Sets the length of an image file.
void truncate_checked(int fd, std::uint64_t length);

// Brings what was written to the target to storage: its data (fdatasync), or its data and
// metadata (fsync). A special file that cannot be flushed (/dev/null) is no failure.
void flush_data_checked(int fd);
void flush_checked(int fd);

struct stored_content {
    std::uint64_t skipped; // bytes left out at the start of the file: a uImage header
    std::uint64_t length;  // bytes stored
};

// Copies the payload open at src_fd to the target at dest_offset, leaving out a uImage header,
// and tells the progress display as it goes.
stored_content write_fd_checked(int dest_fd, std::uint64_t dest_offset, int src_fd,
                                const char* path, progress& bar);

} // namespace conf
