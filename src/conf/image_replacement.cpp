/*
 * Makes a new file beside the image a path leads to and later renames it over that image. Creation
 * registers a removal with the failure handler; putting the file in place cancels it. Both go
 * through the pending directory and name, which hold one file at a time. The content is written by
 * the caller between the two calls.
 */
#include "image_replacement.h"

#include "cli/fail.h"
#include "io_checked.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace conf {

namespace {

// The new file that a failure must remove, until it is in place.
int pending_dir = -1;
// pending_dir is a borrowed descriptor number, so the new_image_file that owns it must stay alive
// until the rename or the removal.
std::string pending_name;

// The file the path names, following symbolic links, also where that file does not exist yet.
std::string final_path(const char* blk_dev, bool exists) {
    if (exists) {
        char resolved[PATH_MAX];
        if (!realpath(blk_dev, resolved)) fail_opening();
        return resolved;
    }
    // realpath fails where the last file is missing, so the links are followed by hand. A relative
    // target is taken from the link's own directory: /srv/a.img pointing to b.img gives
    // /srv/b.img.
    std::string path = blk_dev;
    for (int hops = 0; hops < 40; ++hops) {
        char link[PATH_MAX];
        ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n < 0) return path; // no link (or none to follow): the path itself
        std::string to(link, static_cast<std::size_t>(n));
        std::size_t slash = path.rfind('/');
        path =
            to.front() == '/' || slash == std::string::npos ? to : path.substr(0, slash + 1) + to;
    }
    // The last readlink succeeded and set no error, so the reason is supplied here.
    errno = ELOOP;
    fail_opening();
}

std::string random_suffix() {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::mt19937 pick{std::random_device{}()};
    // The array has 62 letters and a terminating zero, so sizeof is 63 and the last valid index
    // 61.
    std::uniform_int_distribution<std::size_t> letter(0, sizeof letters - 2);
    std::string s(6, ' ');
    for (char& c : s)
        c = letters[letter(pick)];
    return s;
}

mode_t creation_mode() {
    // umask can only be read by setting it, so the old value is put back at once. A mask of 022
    // gives 0644.
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

} // namespace

new_image_file make_new_image_file(const char* blk_dev, const struct stat* old) {
    std::string path = final_path(blk_dev, old != nullptr);
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    new_image_file f{os::unique_fd{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)},
                     slash == std::string::npos ? path : path.substr(slash + 1),
                     {},
                     -1};
    if (!f.dir) fail_opening();
    // Only a name already taken is tried again, at most 101 times in all; other errors end the run
    // at once.
    for (int attempt = 0; f.fd < 0; ++attempt) {
        f.new_name = "." + f.final_name + "." + random_suffix();
        f.fd = openat(f.dir.get(), f.new_name.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (f.fd < 0 && (errno != EEXIST || attempt == 100)) fail_opening();
    }
    // Registered before the mode and owner are set, so that a failure there already removes the
    // file.
    pending_dir = f.dir.get();
    pending_name = f.new_name;
    cli::before_failure(remove_new_image_file);
    if (fchmod(f.fd, old ? old->st_mode & 07777 : creation_mode()) != 0) fail_opening();
    // Only root can give a file away; the owner of a shared image stays who it was.
    if (old && geteuid() == 0 && fchown(f.fd, old->st_uid, old->st_gid) != 0) fail_opening();
    return f;
}

void remove_new_image_file() {
    if (pending_dir < 0) return;
    unlinkat(pending_dir, pending_name.c_str(), 0);
    pending_dir = -1;
}

void put_new_image_file_in_place(const new_image_file& f) {
    if (renameat(f.dir.get(), f.new_name.c_str(), f.dir.get(), f.final_name.c_str()) != 0)
        fail_writing(errno);
    // The temporary name is gone after the rename, so a failing fsync must find nothing left to
    // remove.
    pending_dir = -1;
    if (fsync(f.dir.get()) != 0) fail_writing(errno);
}

} // namespace conf
