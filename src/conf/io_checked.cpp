#include "io_checked.h"

#include "os/fail.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace conf {

void fail_writing() { os::fail("ERROR: failed writing bootfs!!! %s\n", std::strerror(errno)); }

void write_checked(int fd, const void* buf, std::size_t len) {
    errno = 0; // a short write sets no error number of its own
    if (write(fd, buf, len) != static_cast<ssize_t>(len))
        fail_writing();
}

off_t lseek_checked(int fd, off_t off) {
    off_t pos = lseek(fd, off, SEEK_SET);
    if (pos < 0)
        fail_writing();
    return pos;
}

} // namespace conf
