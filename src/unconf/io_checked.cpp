#include "io_checked.h"

#include "os/fail.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace unconf {

namespace {

[[noreturn]] void fail_reading() {
    os::fail("ERROR: failed reading bootfs!!! %s\n", std::strerror(errno));
}

} // namespace

void read_checked(int fd, void* buf, std::size_t len) {
    // A short read sets no error number; clearing it keeps the message the same on every run.
    errno = 0;
    if (read(fd, buf, len) != static_cast<ssize_t>(len))
        fail_reading();
}

off_t lseek_checked(int fd, off_t off) {
    off_t pos = lseek(fd, off, SEEK_SET);
    if (pos < 0)
        fail_reading();
    return pos;
}

} // namespace unconf
