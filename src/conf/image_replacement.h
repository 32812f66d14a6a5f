#pragma once

// An image file is replaced whole or not at all: the partition is written into a new file
// beside it, ".NAME.XXXXXX", which is renamed over the old one once it is complete and on
// storage. Until then the old file is never written; a run that fails or is interrupted removes
// the new file.

#include "os/unique_fd.h"

#include <string>
#include <sys/stat.h>

namespace conf {

struct new_image_file {
    os::unique_fd dir;      // the directory of the file the path names, links followed
    std::string final_name; // that file's name there
    std::string new_name;   // the new file's
    int fd = -1;            // the new file, open for reading and writing
};

// Makes the new file beside the file that blk_dev names, with the old file's mode (and owner,
// when run as root), or with 0666 less the umask where there is no old file.
new_image_file make_new_image_file(const char* blk_dev, const struct stat* old);

// Removes the new file, as a failure or an interruption does.
void remove_new_image_file();

// Renames the new file, closed, over the old one and brings the rename to storage.
void put_new_image_file_in_place(const new_image_file& f);

} // namespace conf
