#include "target.h"

#include "cli/fail.h"
#include "cli/report.h"
#include "io_checked.h"
#include "os/unique_fd.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace conf {

namespace {

bool is_input(const model& m, const struct stat& target) {
    file_id id{target.st_dev, target.st_ino};
    if (id == m.boot_conf) return true;
    for (const data& d : m.data_list) {
        struct stat input;
        if (fstat(d.fd, &input) == 0 && id == file_id{input.st_dev, input.st_ino}) return true;
    }
    return false;
}

// The kernel lists a disk's partitions as subdirectories of its sysfs directory that hold a
// "partition" file; a partition has that file itself.
bool whole_disk_with_partitions(dev_t dev) {
    std::string dir =
        "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    os::unique_fd dfd{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!dfd || faccessat(dfd.get(), "partition", F_OK, 0) == 0) return false;
    DIR* entries = fdopendir(dup(dfd.get()));
    if (entries == nullptr) return false;
    bool found = false;
    while (const dirent* e = readdir(entries)) {
        std::string part = std::string(e->d_name) + "/partition";
        if (e->d_name[0] != '.' && faccessat(dfd.get(), part.c_str(), F_OK, 0) == 0) {
            found = true;
            break;
        }
    }
    closedir(entries);
    return found;
}

void check_block_device(int fd, const struct stat& st, const plan& p, const char* blk_dev) {
    if (whole_disk_with_partitions(st.st_rdev))
        cli::fail("ERROR: %s is a whole disk with partitions; name one of its partitions\n",
                  blk_dev);
    unsigned long long size = 0;
    if (ioctl(fd, BLKGETSIZE64, &size) == 0 && size < p.end)
        cli::fail("ERROR: %s is too small: the partition needs %llu bytes, the device holds %llu\n",
                  blk_dev, static_cast<unsigned long long>(p.end), size);
}

// Two runs on one image file would interleave their bytes; the lock makes the second one wait
// for nothing and leave the file alone.
void lock_image_file(int fd, const char* blk_dev) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            cli::fail("ERROR: target '%s' is in use by another process\n", blk_dev);
        cli::fail_sys("can't open block device\n");
    }
}

} // namespace

target open_target(const model& m, const plan& p, const char* blk_dev) {
    struct stat st;
    bool block = stat(blk_dev, &st) == 0 && S_ISBLK(st.st_mode);
    // No O_TRUNC: an image file is emptied only once it is known to be no input and ours alone.
    int flags = block ? O_RDWR | O_EXCL : O_RDWR | O_CREAT;
    int fd = open(blk_dev, flags | O_CLOEXEC, 0666);
    if (fd < 0 || fstat(fd, &st) != 0) cli::fail_sys("can't open block device\n");
    if (is_input(m, st)) cli::fail("ERROR: target '%s' is also an input file\n", blk_dev);
    if (cli::release_standard_outputs_from(st))
        cli::fail("ERROR: target '%s' is also the standard output or error\n", blk_dev);
    target t{fd, S_ISREG(st.st_mode), S_ISBLK(st.st_mode)};
    if (t.block) check_block_device(fd, st, p, blk_dev);
    if (t.regular) {
        lock_image_file(fd, blk_dev);
        truncate_checked(fd, 0);
    }
    return t;
}

void close_target(const target& t) {
    flush_partition_checked(t.fd);
    if (close(t.fd) != 0) fail_writing(errno);
}

} // namespace conf
