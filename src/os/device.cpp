#include "os/device.h"

#include <cerrno>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

std::uint64_t system_device::size() const {
    struct stat st;
    if (fstat(fd_, &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    std::uint64_t bytes = 0;
    if (S_ISBLK(st.st_mode) && ioctl(fd_, BLKGETSIZE64, &bytes) == 0) return bytes;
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

int system_device::flush() {
    if (fdatasync(fd_) == 0) return 0;
    // Special files such as /dev/null cannot be flushed; nothing written to them is at stake.
    return errno == EINVAL || errno == EROFS ? 0 : errno;
}

int system_device::truncate(std::uint64_t length) {
    return ftruncate(fd_, static_cast<off_t>(length)) == 0 ? 0 : errno;
}

} // namespace os
