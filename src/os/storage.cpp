/*
 * Reduces an open file or block device to a value that is equal for different names of the same
 * bytes. storage_of looks for a backing file first and only without one records the device and its
 * whole disk. share_storage then compares two such values without asking the system again.
 */
#include "os/storage.h"

#include "os/loop_device.h"

#include <fstream>
#include <string>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace os {

namespace {

std::string sysfs_dir(dev_t rdev) {
    return "/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
}

} // namespace

dev_t whole_disk_of(dev_t rdev) {
    const std::string dir = sysfs_dir(rdev);
    // A partition's directory lies in its disk's, which gives the disk's number as "MAJ:MIN".
    if (access((dir + "/partition").c_str(), F_OK) != 0) return rdev;
    std::ifstream in(dir + "/../dev");
    unsigned maj = 0, min = 0;
    char colon = 0;
    if (!(in >> maj >> colon >> min) || colon != ':') return rdev;
    return makedev(maj, min);
}

storage storage_of(const struct stat& st, int fd) {
    storage s;
    if (S_ISREG(st.st_mode)) {
        s.file = true;
        s.file_dev = st.st_dev;
        s.file_ino = st.st_ino;
    } else if (S_ISBLK(st.st_mode)) {
        if (auto backing = backing_file_of(fd, st.st_rdev)) {
            s.file = true;
            s.file_dev = backing->dev;
            s.file_ino = backing->ino;
        } else {
            s.device = st.st_rdev;
            s.disk = whole_disk_of(st.st_rdev);
        }
    }
    return s;
}

bool share_storage(const storage& a, const storage& b) {
    if (a.file || b.file)
        return a.file && b.file && a.file_dev == b.file_dev && a.file_ino == b.file_ino;
    // Device 0 marks a value with nothing set, so two pipes do not count as shared.
    if (a.device == 0 || b.device == 0) return false;
    // With disk 8:0, partition 8:1 shares with 8:0, but 8:1 and 8:2 do not: their disk is the same
    // and neither is it.
    return a.device == b.device || (a.disk == b.disk && (a.device == a.disk || b.device == b.disk));
}

} // namespace os
