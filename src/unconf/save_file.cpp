#include "save_file.h"

#include "os/fail.h"
#include "os/kernel_copy.h"
#include "io_checked.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace unconf {

namespace {

constexpr std::size_t copy_buffer_size = 131072;

} // namespace

std::uint64_t save_file(const std::string& path, int fd, std::uint64_t offset,
                        std::uint64_t length) {
    static char buffer[copy_buffer_size];
    lseek_checked(fd, static_cast<off_t>(offset));
    // Never through a symbolic link: the file must land inside the new directory.
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0)
        os::fail("ERROR: failed opening %s: %s\n", path.c_str(), std::strerror(errno));
    std::uint64_t remaining = length - os::copy_in_kernel(fd, out, length);
    while (remaining != 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, sizeof buffer));
        ssize_t n = read(fd, buffer, want);
        if (n < 0)
            os::fail("ERROR: failed reading bootfs: %s\n", std::strerror(errno));
        if (n == 0)
            break;
        errno = 0; // a short write sets no error number of its own
        if (write(out, buffer, static_cast<std::size_t>(n)) != n)
            os::fail("ERROR: failed writing %s: %s\n", path.c_str(), std::strerror(errno));
        remaining -= static_cast<std::uint64_t>(n);
    }
    if (close(out) != 0)
        os::fail("ERROR: failed writing %s: %s\n", path.c_str(), std::strerror(errno));
    return remaining;
}

void export_payload(const std::string& path, int fd, std::uint32_t data_off,
                    std::uint32_t data_len) {
    std::uint64_t missing = save_file(path, fd, data_off, data_len);
    if (missing != 0)
        std::printf("WARNING: %s is incomplete: the partition ends %llu bytes early\n",
                    path.c_str(), static_cast<unsigned long long>(missing));
}

} // namespace unconf
