#pragma once

// An image file is replaced whole or not at all: the partition is written into a new file
// beside it, which is renamed over the old one once it is complete and on storage. Until then
// the old file is never written. Where the file system can, the new file has no name until it
// is complete (O_TMPFILE): a run that fails, is interrupted or is killed leaves nothing. It is
// then linked as ".kelvo-conf.NAME.XXXXXX" and renamed over NAME, since a link cannot replace a
// name. Elsewhere (vfat) it has that name from the start: a run that fails or is interrupted
// removes it, and one that is killed leaves it to the next run that writes, which removes it.
// A new file is locked for as long as its run lives, so that no other run takes it for a
// leftover; no file of another name is ever removed.

#include "cli/result.h"
#include "os/unique_fd.h"

#include <string>
#include <sys/stat.h>

namespace conf {

// The new file of a run, from its place to the rename over the old one. A new file with a name
// that its run leaves before then is removed when it goes, as the run fails or is interrupted.
struct new_image_file {
    os::unique_fd dir;      // the directory of the file the path names, links followed
    std::string final_name; // that file's name there
    std::string new_name;   // the new file's, once it has one
    // The new file, open and locked until it is in place: its writer's descriptor is closed,
    // checked, before it is.
    os::unique_fd held;
    bool named = false; // new_name is the new file's, which is not in place yet

    new_image_file() = default;
    new_image_file(new_image_file&& other) noexcept { *this = std::move(other); }
    new_image_file& operator=(new_image_file&& other) noexcept;
    new_image_file(const new_image_file&) = delete;
    new_image_file& operator=(const new_image_file&) = delete;
    ~new_image_file();
};

// Where the new file goes for the path blk_dev, which names an existing file or not; a path
// that cannot be followed is an error to open.
cli::result<new_image_file> place_new_image_file(const char* blk_dev, bool exists);

// Removes the new files beside the final one that runs which were killed left: files named as
// ours that no live run holds locked. Only a run that writes calls it.
void remove_leftover_image_files(const new_image_file& f);

// Makes the new file, locked, with the old file's mode (and owner, when run as root), or with
// 0666 less the umask where there is no old file. Returns its descriptor, open for reading and
// writing, for the caller to close. A directory that takes no new file is refused, naming
// blk_dev.
cli::result<os::unique_fd> make_new_image_file(new_image_file& f, const char* blk_dev,
                                               const struct stat* old);

// Names the new file, on storage and with its writer's descriptor closed, where it has no
// name yet, renames it over the old one and brings the directory to storage.
cli::result<> put_new_image_file_in_place(new_image_file& f);

} // namespace conf
