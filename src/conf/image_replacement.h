#pragma once

// An image file is replaced whole or not at all: the partition is written into a new file
// beside it, ".NAME.XXXXXX", which is renamed over the old one once it is complete and on
// storage. Until then the old file is never written; a run that fails or is interrupted removes
// the new file, and one that is killed leaves it to the next run, which removes it. A new file
// is locked for as long as its run lives, so that no other run takes it for a leftover.

#include "os/unique_fd.h"

#include <string>
#include <sys/stat.h>

namespace conf {

struct new_image_file {
    os::unique_fd dir;      // the directory of the file the path names, links followed
    std::string final_name; // that file's name there
    std::string new_name;   // the new file's, once it is made
};

// Where the new file goes for the path blk_dev, which names an existing file or not. A path
// that cannot be followed ends the run.
new_image_file place_new_image_file(const char* blk_dev, bool exists);

// Removes the new files beside the final one that runs which were killed left: files named as
// ours that no live run holds locked.
void remove_leftover_image_files(const new_image_file& f);

// Makes the new file, locked, with the old file's mode (and owner, when run as root), or with
// 0666 less the umask where there is no old file. Returns its descriptor, open for reading and
// writing, which the caller owns. A directory that takes no new file ends the run, naming
// blk_dev.
int make_new_image_file(new_image_file& f, const char* blk_dev, const struct stat* old);

// Removes the new file, as a failure or an interruption does.
void remove_new_image_file();

// Renames the new file, closed, over the old one and brings the rename to storage.
void put_new_image_file_in_place(const new_image_file& f);

} // namespace conf
