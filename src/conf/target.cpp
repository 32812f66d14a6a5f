#include "target.h"

#include "os/fail.h"
#include "io_checked.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace conf {

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino)
        return true;
    return S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev;
}

} // namespace

int open_target(const model& m, const char* blk_dev) {
    struct stat target;
    bool exists = stat(blk_dev, &target) == 0;
    if (exists) {
        // Opening the target empties it: an input that is the target would be lost.
        for (const data& d : m.data_list) {
            struct stat input;
            if (fstat(d.fd, &input) == 0 && same_file(target, input))
                os::fail("ERROR: target '%s' is also an input file\n", blk_dev);
        }
    }
    int flags = exists && S_ISBLK(target.st_mode) ? O_RDWR | O_EXCL : O_RDWR | O_CREAT | O_TRUNC;
    int fd = open(blk_dev, flags | O_CLOEXEC, 0666);
    if (fd < 0)
        os::fail_sys("can't open block device\n");
    return fd;
}

void close_target(int fd) {
    // Special files such as /dev/null cannot sync, which is no failure of the write.
    if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
        fail_writing();
    if (close(fd) != 0)
        fail_writing();
}

} // namespace conf
