/*
 * Wraps positioned writes, truncation and flushes so that a failing call ends the run through
 * fail_writing. A flush the target cannot perform at all is passed over.
 */
#include "io_checked.h"

#include "bootfs/layout.h"
#include "cli/fail.h"
#include "os/io.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace conf {

namespace {

// Special files such as /dev/null cannot be flushed; nothing written to them is at stake.
bool cannot_flush(int error) {
    return error == EINVAL || error == EROFS;
}

} // namespace

void fail_writing(int error) {
    cli::fail("ERROR: failed writing bootfs!!! %s\n", std::strerror(error));
}

void fail_opening() {
    cli::fail_sys("can't open block device\n");
}

void write_checked(int fd, const void* buf, std::size_t len, std::uint64_t offset) {
    if (int error = os::write_full(fd, buf, len, offset)) fail_writing(error);
}

void truncate_checked(int fd, std::uint64_t length) {
    if (ftruncate(fd, static_cast<off_t>(length)) != 0) fail_writing(errno);
}

void flush_data_checked(int fd) {
    if (fdatasync(fd) != 0 && !cannot_flush(errno)) fail_writing(errno);
}

// Leaves its own failures unreported, because the caller is about to end the run with the first
// error. The flush follows only a complete write of the zeros.
void retract_superblock(int fd) {
    static const char zeros[bootfs::block_size] = {};
    if (os::write_full(fd, zeros, sizeof zeros, 0) == 0) fdatasync(fd);
}

void flush_partition_checked(int fd, bool retract) {
    if (fsync(fd) != 0 && !cannot_flush(errno)) {
        // Saved before retracting, whose system calls may overwrite errno.
        int error = errno;
        if (retract) retract_superblock(fd);
        fail_writing(error);
    }
}

} // namespace conf
