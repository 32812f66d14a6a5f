#pragma once

// What storage_of decides from, as the system tells it: a file's status, the file behind a loop
// device, the disk that holds a partition, and the mount table's word on an overlay's layers.

#include "os/storage.h"

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace os {

// Of an open file. A regular file's place in an overlay's layers is found by the path that
// /proc/self/fd gives it.
file_facts facts_of(int fd);
// The same, where st is its status already.
file_facts facts_of(int fd, const struct stat& st);

// Of the file that the path leads to, links followed; nothing where it leads nowhere. A regular
// file is not opened (an overlay copies a lower file up to open it for writing), a block device
// only for reading.
file_facts facts_of_path(const std::string& path);

// The regular file id, which path names, with its layers' files where path is an overlay's
// merged path. A path that no longer names it gives no layers.
regular_file regular_file_at(const std::string& path, file_id id);

// The whole disk that holds the block device rdev where it is a partition, else rdev.
dev_t whole_disk_of(dev_t rdev);

} // namespace os
