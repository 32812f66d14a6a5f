/*
 * Matches loop devices with their backing files in both directions, using two sources. Sysfs gives
 * the backing path without opening the device, while the LOOP_GET_STATUS64 ioctl gives the file's
 * device and inode numbers but needs an open descriptor. The search by file accepts either source,
 * preferring the numbers; the lookup by device needs both to answer.
 */
#include "os/loop_device.h"

#include "os/storage.h"
#include "os/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/loop.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>

namespace os {

namespace {

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};

// The backing path as sysfs gives it, without the line feed and the mark of a deleted file.
std::optional<std::string> sysfs_backing_path(const std::string& loop_dir) {
    std::ifstream in(loop_dir + "/loop/backing_file");
    std::string path;
    if (!in || !std::getline(in, path) || path.empty()) return {};
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.ends_with(deleted))
        path.resize(path.size() - deleted.size());
    return path;
}

bool status_of(int loop_fd, loop_info64& info) {
    return ioctl(loop_fd, LOOP_GET_STATUS64, &info) == 0;
}

} // namespace

std::optional<std::string> loop_device_backed_by(dev_t dev, ino_t ino,
                                                 const std::string& resolved) {
    std::unique_ptr<DIR, dir_closer> block{opendir("/sys/block")};
    if (!block) return {};
    while (const dirent* e = readdir(block.get())) {
        std::string name = e->d_name;
        if (!name.starts_with("loop")) continue;
        auto path = sysfs_backing_path("/sys/block/" + name);
        // No backing path means that nothing is attached, so the device is not opened at all.
        if (!path) continue;
        std::string device = "/dev/" + name;
        unique_fd fd{open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
        loop_info64 info{};
        // Numbers that could be read decide alone: a device whose numbers differ is passed over
        // even if its path equals resolved, since a recorded path may by now name another file.
        if (fd && status_of(fd.get(), info)) {
            if (info.lo_device == dev && info.lo_inode == ino) return device;
        } else if (*path == resolved) {
            return device;
        }
    }
    return {};
}

std::optional<backing_file> backing_file_of(int loop_fd, dev_t rdev) {
    // A partition has no loop directory of its own; asked, it answers for its disk.
    const dev_t disk = whole_disk_of(rdev);
    // For a partition whose whole disk is 7:0 this reads /sys/dev/block/7:0/loop/backing_file.
    auto path = sysfs_backing_path("/sys/dev/block/" + std::to_string(major(disk)) + ":" +
                                   std::to_string(minor(disk)));
    loop_info64 info{};
    if (!path || !status_of(loop_fd, info)) return {};
    return backing_file{static_cast<dev_t>(info.lo_device), static_cast<ino_t>(info.lo_inode),
                        *path};
}

} // namespace os
