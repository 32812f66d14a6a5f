#include "os/storage_facts.h"

#include "os/loop_device.h"
#include "os/mounts.h"
#include "os/unique_fd.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/magic.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace os {

namespace {

file_id id_of(const struct stat& st) {
    return {st.st_dev, st.st_ino};
}

// A layer's file of metadata alone (an overlay with metacopy makes one when a lower file's mode
// or owner changes): its bytes are still a lower layer's. The mark is a trusted attribute, or a
// user one where the overlay was mounted to use those.
bool metadata_alone(const std::string& path) {
    for (const char* mark : {"trusted.overlay.metacopy", "user.overlay.metacopy"})
        if (lgetxattr(path.c_str(), mark, nullptr, 0) >= 0) return true;
    return false;
}

// The layers' files at the place of the merged path `resolved` in the overlay mounted as
// mount_id.
std::vector<std::optional<layer_file>> layer_files(const std::string& resolved, int mount_id) {
    std::vector<std::optional<layer_file>> layers;
    for (const mount_entry& m : read_mount_table()) {
        if (m.id != mount_id) continue;
        for (const std::string& path : overlay_layer_paths(m, resolved)) {
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !metadata_alone(path))
                layers.push_back(layer_file{id_of(st), path});
            else
                layers.emplace_back();
        }
        break;
    }
    return layers;
}

// The path that /proc/self/fd gives an open file; "" where it gives none.
std::string path_of(int fd) {
    char link[PATH_MAX];
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(name.c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

// The mount that the open file lies on, as /proc/self/fdinfo gives it (statx's mount id is
// not passed on by every emulator); -1 where it gives none.
int mount_id_of(int fd) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(in, line);) {
        int id = -1;
        if (line.starts_with("mnt_id:") && std::istringstream(line.substr(7)) >> id) return id;
    }
    return -1;
}

// The regular file id that path names, with each layer's file at its place where path is an
// overlay's merged path.
regular_file file_and_layers(const std::string& path, file_id id) {
    struct statfs fs;
    if (statfs(path.c_str(), &fs) != 0 || fs.f_type != OVERLAYFS_SUPER_MAGIC) return {id, {}};
    regular_file f{id, {}, true};
    char resolved[PATH_MAX];
    unique_fd at{open(path.c_str(), O_PATH | O_CLOEXEC)};
    if (at && realpath(path.c_str(), resolved))
        f.layers = layer_files(resolved, mount_id_of(at.get()));
    return f;
}

} // namespace

regular_file regular_file_at(const std::string& path, file_id id) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || id_of(st) != id) return {id, {}};
    return file_and_layers(path, id);
}

file_facts facts_of(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return {};
    return facts_of(fd, st);
}

file_facts facts_of(int fd, const struct stat& st) {
    file_facts f;
    if (S_ISREG(st.st_mode)) {
        f.what = file_facts::kind::regular;
        f.file = {id_of(st), {}};
        // A file that has no name left has no place in a layer either.
        struct statfs fs;
        if (st.st_nlink > 0 && fstatfs(fd, &fs) == 0 && fs.f_type == OVERLAYFS_SUPER_MAGIC) {
            f.file = regular_file_at(path_of(fd), id_of(st));
            f.file.on_overlay = true;
        }
    } else if (S_ISBLK(st.st_mode)) {
        f.what = file_facts::kind::block;
        f.rdev = st.st_rdev;
        f.disk = whole_disk_of(st.st_rdev);
        if (auto backing = backing_file_of(fd, st.st_rdev))
            f.backing = regular_file_at(backing->path, backing->id);
    }
    return f;
}

file_facts facts_of_path(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return {};
    if (S_ISREG(st.st_mode))
        return {file_facts::kind::regular, file_and_layers(path, id_of(st)), 0, 0, {}};
    if (!S_ISBLK(st.st_mode)) return {};
    unique_fd fd{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (!fd) return {file_facts::kind::block, {}, st.st_rdev, whole_disk_of(st.st_rdev), {}};
    return facts_of(fd.get());
}

dev_t whole_disk_of(dev_t rdev) {
    const std::string dir =
        "/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
    // A partition's directory lies in its disk's, which gives the disk's number as "MAJ:MIN".
    if (access((dir + "/partition").c_str(), F_OK) != 0) return rdev;
    std::ifstream in(dir + "/../dev");
    unsigned maj = 0, min = 0;
    char colon = 0;
    if (!(in >> maj >> colon >> min) || colon != ':') return rdev;
    return makedev(maj, min);
}

} // namespace os
