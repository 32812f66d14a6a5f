#pragma once

// One storage under its many names. A regular file is itself; a loop device, a partition of
// one and a second loop device over the same file are all the file behind them; a partition of
// any other disk is its own storage, which the whole disk holds too.

#include <sys/stat.h>
#include <sys/types.h>

namespace os {

struct storage {
    bool file = false; // a regular file, or the file behind a loop device or a partition of one
    dev_t file_dev = 0;
    ino_t file_ino = 0;
    dev_t device = 0; // a block device that no file is behind
    dev_t disk = 0;   // the whole disk that holds it: itself where it is no partition
};

// A regular file, known by its device and inode number.
inline storage file_storage(dev_t dev, ino_t ino) {
    return {true, dev, ino, 0, 0};
}

// What the file that st describes is stored in; fd, open on it, is asked where it is a loop
// device. A file of another kind (a pipe, a terminal) is no storage: nothing is set.
storage storage_of(const struct stat& st, int fd);

// Whether writing to one can change the bytes of the other: one file, one device, or a
// partition and the whole disk that holds it.
bool share_storage(const storage& a, const storage& b);

// The whole disk that holds the block device rdev where it is a partition, else rdev.
dev_t whole_disk_of(dev_t rdev);

} // namespace os
