// The fuzz targets check what the programs do, not what reaches storage, so flushing the
// scratch files on each run is time lost. These
// definitions take the C library's place in the fuzz binaries; a bad descriptor still fails.

#include <fcntl.h>
#include <unistd.h>

namespace {

int flush_nothing(int fd) {
    return fcntl(fd, F_GETFD) == -1 ? -1 : 0;
}

} // namespace

extern "C" {

int fsync(int fd) {
    return flush_nothing(fd);
}

int fdatasync(int fd) {
    return flush_nothing(fd);
}
}
