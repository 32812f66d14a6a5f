#include "save_file.h"

#include "os/fail.h"
#include "os/io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace unconf {

std::uint64_t save_file(const std::string& path, int fd, std::uint64_t offset,
                        std::uint64_t length) {
    // Never through a symbolic link: the file must land inside the new directory.
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0) os::fail("ERROR: failed opening %s: %s\n", path.c_str(), std::strerror(errno));
    os::copy_result r = os::copy_range(fd, offset, out, 0, length);
    if (r.read_error != 0)
        os::fail("ERROR: failed reading bootfs: %s\n", std::strerror(r.read_error));
    if (r.write_error != 0)
        os::fail("ERROR: failed writing %s: %s\n", path.c_str(), std::strerror(r.write_error));
    if (close(out) != 0)
        os::fail("ERROR: failed writing %s: %s\n", path.c_str(), std::strerror(errno));
    return length - r.copied;
}

void export_payload(const std::string& path, int fd, std::uint32_t data_off,
                    std::uint32_t data_len) {
    std::uint64_t missing = save_file(path, fd, data_off, data_len);
    if (missing != 0)
        std::printf("WARNING: %s is incomplete: the partition ends %llu bytes early\n",
                    path.c_str(), static_cast<unsigned long long>(missing));
}

} // namespace unconf
