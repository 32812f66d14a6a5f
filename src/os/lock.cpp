#include "os/lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace os {

lock_result lock_exclusively(int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? lock_result::held : lock_result::failed;
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET; // from the start, l_len 0: to the end, however the file grows
    if (fcntl(fd, F_OFD_SETLK, &whole) != 0)
        return errno == EAGAIN || errno == EACCES ? lock_result::held : lock_result::failed;
    return lock_result::taken;
}

} // namespace os
