#include "target/target.h"

#include "cli/fail.h"
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "os/lock.h"
#include "os/loop_device.h"
#include "os/mounts.h"
#include "os/signature.h"
#include "os/storage.h"
#include "os/storage_facts.h"
#include "target/image_growth.h"
#include "target/io_checked.h"
#include "update/card.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace conf {

namespace {

bool is_input(const model& m, const os::storage& target) {
    if (os::share_storage(target, m.boot_conf)) return true;
    for (const source_file& d : m.sources)
        if (os::share_storage(target, os::storage_of(os::facts_of(d.fd)))) return true;
    return false;
}

bool is_null_device(const struct stat& st) {
    return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

// A character device would swallow the partition (/dev/zero) or do worse, a FIFO would hold
// the run, a socket cannot be written at all: none of them keeps a partition.
void refuse_kind(const struct stat& st, const char* blk_dev) {
    const char* kind = S_ISCHR(st.st_mode) && !is_null_device(st) ? "character device"
                       : S_ISFIFO(st.st_mode)                     ? "FIFO"
                       : S_ISSOCK(st.st_mode)                     ? "socket"
                                                                  : nullptr;
    if (kind) cli::fail("ERROR: %s is a %s; name a block device or an image file\n", blk_dev, kind);
}

// The report would be written into the partition.
void refuse_standard_outputs(const os::storage& target, const char* blk_dev) {
    if (cli::release_standard_outputs_sharing(target))
        cli::fail("ERROR: target '%s' is also the standard output or error\n", blk_dev);
}

void refuse_shared(const model& m, const os::storage& target, const char* blk_dev) {
    if (is_input(m, target)) cli::fail("ERROR: target '%s' is also an input file\n", blk_dev);
    refuse_standard_outputs(target, blk_dev);
}

// A run that finds no card must not leave a file in the devices' own file system, where the
// next run would take it for the card.
void refuse_under_dev(dev_t file_system, const char* blk_dev) {
    if (os::on_devtmpfs(file_system))
        cli::fail("ERROR: %s is no device; an image file is not made under /dev\n", blk_dev);
}

// The other names of an image file would keep the old partition when a new file replaces it.
void refuse_other_names(const struct stat& st, const char* blk_dev, bool force) {
    if (st.st_nlink <= 1) return;
    if (!force)
        cli::fail("ERROR: %s has %u other names, which would keep the old partition; add --force "
                  "to write it anyway\n",
                  blk_dev, static_cast<unsigned>(st.st_nlink - 1));
    cli::warn("WARNING: %s has other names that keep the old partition\n", blk_dev);
}

// Two writers would interleave their bytes; whoever holds the target's lock keeps it.
void lock(int fd, const char* blk_dev) {
    switch (os::lock_exclusively(fd)) {
    case os::lock_result::taken:
        return;
    case os::lock_result::held:
        cli::fail("ERROR: target '%s' is in use by another process\n", blk_dev);
    case os::lock_result::failed:
        fail_opening();
    }
}

// "an ext4", "a dos": the article as the type's name is spoken, letter by letter for the
// abbreviations that begin with a vowel sound.
std::string with_article(const std::string& type) {
    static const char* const spoken_with_a_vowel[] = {
        "f2fs", "hfs", "hfsplus", "lvm2_member", "LVM2_member", "nilfs2", "ntfs", "xfs"};
    bool an = !type.empty() && std::strchr("aeiouAEIOU", type.front()) != nullptr;
    for (const char* t : spoken_with_a_vowel)
        an = an || type == t;
    return (an ? "an " : "a ") + type;
}

// A card fresh from the shop holds a FAT file system, the wrong device a root file system or a
// whole card's partition table: what another tool left is overwritten only when asked to.
void refuse_foreign(int fd, const char* blk_dev) {
    os::probe_result r = os::probe_signature(fd);
    if (r.error != 0)
        cli::fail("ERROR: %s could not be probed for other signatures: %s\n", blk_dev,
                  std::strerror(r.error));
    if (!r.found) return;
    std::string what =
        with_article(r.found->type) + (r.found->file_system       ? " file system"
                                       : r.found->partition_table ? " partition table"
                                                                  : " signature");
    cli::fail("ERROR: %s holds %s; add --force to overwrite it\n", blk_dev, what.c_str());
}

// What --force overwrites is gone after the write, not only covered at the start: a second
// header or a superblock at the end would still be found by the next run, and by the system.
std::vector<bootfs::payload_range> find_foreign_magics(int fd, const char* blk_dev) {
    const os::magics_result r = os::find_signature_magics(fd);
    if (r.error != 0)
        cli::fail("ERROR: %s could not be probed for other signatures: %s\n", blk_dev,
                  std::strerror(r.error));
    std::vector<bootfs::payload_range> magics;
    for (const os::magic_place& m : r.found)
        magics.push_back({m.offset, m.length});
    return magics;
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

// A file on an overlay is the file of a layer that its merged path shows, which a writer by the
// layer's path locks: a writer by the merged path takes that file's lock too. A layer file that
// cannot be opened for writing (a lower layer on a read-only file system) has no other writer.
os::unique_fd lock_layer_file(int fd, const char* blk_dev) {
    const os::file_facts facts = os::facts_of(fd);
    const os::layer_file* shown = os::shown_layer(facts.file);
    if (facts.what != os::file_facts::kind::regular || !shown) return {};
    os::unique_fd file{open(shown->path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)};
    struct stat st;
    if (!file || fstat(file.get(), &st) != 0 || os::file_id{st.st_dev, st.st_ino} != shown->id)
        return {};
    lock(file.get(), blk_dev);
    return file;
}

// A loop device, a partition of one and the file behind them are one storage: a writer of any
// takes the file's lock.
os::unique_fd lock_backing_file(int fd, const struct stat& st, const char* blk_dev) {
    auto backing = os::backing_file_of(fd, st.st_rdev);
    if (!backing) return {};
    os::unique_fd file{open(backing->path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)};
    struct stat fst;
    if (!file || fstat(file.get(), &fst) != 0 || os::file_id{fst.st_dev, fst.st_ino} != backing->id)
        return {};
    lock(file.get(), blk_dev);
    return file;
}

std::unique_ptr<os::device> device_over(int fd, const os::device_wrapper& wrap) {
    std::unique_ptr<os::device> d = std::make_unique<os::system_device>(fd);
    return wrap ? wrap(std::move(d)) : std::move(d);
}

// Where a device is mounted, as this process's mount table names its mount point, or empty.
std::string mount_point_of(dev_t dev) {
    for (const os::mount_entry& e : os::read_mount_table())
        if (e.dev == dev) return e.mount_point;
    return {};
}

// What holds a device that is busy: a mount of this namespace, or a device built over it.
std::string holder_of(dev_t dev) {
    const std::string point = mount_point_of(dev);
    if (!point.empty()) return "is mounted on " + point + "; unmount it first";
    const std::string holders = "/sys/dev/block/" + std::to_string(major(dev)) + ":" +
                                std::to_string(minor(dev)) + "/holders";
    if (DIR* entries = opendir(holders.c_str())) {
        std::string names;
        while (const dirent* e = readdir(entries))
            if (e->d_name[0] != '.') names += (names.empty() ? "" : ", ") + std::string(e->d_name);
        closedir(entries);
        if (!names.empty()) return "is held by " + names;
    }
    return "is in use: mounted in another namespace, swap, or open exclusively by a program";
}

// "can't open block device", as always, then a line that names the device and, where it is
// busy, what holds it.
[[noreturn]] void fail_opening_device(const char* blk_dev) {
    const int error = errno;
    struct stat st;
    std::string detail = "kelvo-conf: " + shown(blk_dev);
    if (error == EBUSY && stat(blk_dev, &st) == 0 && S_ISBLK(st.st_mode))
        detail += " " + holder_of(st.st_rdev);
    errno = error;
    cli::fail_sys("can't open block device\n", detail);
}

// How long a loop device may take to say which file is behind it, before the run gives up on
// it: an open of a busy device sleeps until the device is idle.
constexpr std::chrono::seconds loop_patience{5};

// An image file that backs a loop device would be written by two names; one replaced under the
// device would leave it showing the old bytes.
void refuse_attached(const os::storage& storage, const char* blk_dev) {
    const os::loop_search found = os::find_loop_device_over(storage, loop_patience);
    if (found.error != 0)
        cli::fail("ERROR: can't look for loop devices over %s: %s\n", blk_dev,
                  std::strerror(found.error));
    if (!found.unanswered.empty())
        cli::fail("ERROR: %s did not answer within %lld seconds: can't tell whether %s is "
                  "attached to it; try again once it is idle\n",
                  found.unanswered.c_str(), static_cast<long long>(loop_patience.count()), blk_dev);
    if (!found.over.empty())
        cli::fail("ERROR: %s is attached as %s; name that device, or detach it\n", blk_dev,
                  found.over.c_str());
}

target open_device(const model& m, const plan& p, const char* blk_dev, target_options options) {
    target t;
    t.kind = target_kind::device;
    t.name = blk_dev;
    t.fd = open(blk_dev, O_RDWR | O_EXCL | O_CLOEXEC);
    struct stat st;
    if (t.fd < 0 || fstat(t.fd, &st) != 0) fail_opening_device(blk_dev);
    t.device = device_over(t.fd, options.wrap);
    refuse_shared(m, os::storage_of(os::facts_of(t.fd, st)), blk_dev);
    lock(t.fd, blk_dev);
    t.backing_file = lock_backing_file(t.fd, st, blk_dev);
    if (t.backing_file) t.layer_file = lock_layer_file(t.backing_file.get(), blk_dev);
    if (whole_disk_with_partitions(st.st_rdev))
        cli::fail("ERROR: %s is a whole disk with partitions; name one of its partitions\n",
                  blk_dev);
    if (options.in_place) refuse_without_boot_partition(*t.device, blk_dev);
    if (!options.force)
        refuse_foreign(t.fd, blk_dev);
    else
        t.foreign_magics = find_foreign_magics(t.fd, blk_dev);
    if (auto size = os::block_device_size(t.fd); size && *size < p.end)
        cli::fail_no_fit(
            "ERROR: %s is too small: the partition needs %llu bytes, the device holds %llu\n",
            blk_dev, static_cast<unsigned long long>(p.end),
            static_cast<unsigned long long>(*size));
    return t;
}

target open_image(const model& m, const char* blk_dev, const struct stat* named,
                  target_options options) {
    target t;
    t.kind = target_kind::image;
    t.name = blk_dev;
    const bool exists = named != nullptr;
    struct stat st;
    os::unique_fd old;
    std::unique_ptr<os::device> held;
    if (exists) {
        refuse_under_dev(named->st_dev, blk_dev);
        // By the path: an open for writing would copy a file of an overlay's lower layer up,
        // and the merged path would show that copy.
        const os::storage storage = os::storage_of(os::facts_of_path(blk_dev));
        refuse_shared(m, storage, blk_dev);
        refuse_attached(storage, blk_dev);
        // The old file is only read and locked; a FIFO put in its place must not hold the run.
        old = os::unique_fd{open(blk_dev, O_RDWR | O_NONBLOCK | O_CLOEXEC)};
        if (!old || fstat(old.get(), &st) != 0) fail_opening();
        refuse_kind(st, blk_dev);
        if (!S_ISREG(st.st_mode)) {
            errno = EINVAL; // it was swapped for something else since
            fail_opening();
        }
        lock(old.get(), blk_dev);
        t.layer_file = lock_layer_file(old.get(), blk_dev);
        held = device_over(old.get(), options.wrap);
        if (options.in_place) refuse_without_boot_partition(*held, blk_dev);
        if (!options.force && st.st_size > 0) refuse_foreign(old.get(), blk_dev);
        if (!options.in_place) refuse_other_names(st, blk_dev, options.force);
    }
    new_image_file place = place_new_image_file(blk_dev, exists);
    struct stat dir;
    if (!exists && fstat(place.dir.get(), &dir) == 0) refuse_under_dev(dir.st_dev, blk_dev);
    t.image = std::move(place);
    if (options.in_place) {
        t.in_place = true;
        t.fd = old.release();
        t.device = std::move(held);
        fcntl(t.fd, F_SETFL, fcntl(t.fd, F_GETFL) & ~O_NONBLOCK);
        if (options.force) t.foreign_magics = find_foreign_magics(t.fd, blk_dev);
        shorten_on_failure(*t.device, static_cast<std::uint64_t>(st.st_size));
        return t;
    }
    remove_leftover_image_files(t.image);
    t.old_file = std::move(old);
    t.old_device = std::move(held);
    t.fd = make_new_image_file(t.image, blk_dev, exists ? &st : nullptr);
    t.device = device_over(t.fd, options.wrap);
    return t;
}

target open_null(const char* blk_dev, const os::device_wrapper& wrap) {
    target t;
    t.kind = target_kind::null;
    t.name = blk_dev;
    t.fd = open(blk_dev, O_RDWR | O_CLOEXEC);
    if (t.fd < 0) fail_opening();
    t.device = device_over(t.fd, wrap);
    return t;
}

} // namespace

target open_target(const model& m, const plan& p, const char* blk_dev, target_options options) {
    cli::catch_interruptions();
    if (*blk_dev == '\0') {
        errno = ENOENT; // as opening it would say; no file is made for an empty name
        fail_opening();
    }
    struct stat st;
    if (stat(blk_dev, &st) != 0) {
        // An update needs what is there: a missing target is an error to open.
        if (errno != ENOENT || options.in_place) fail_opening();
        return open_image(m, blk_dev, nullptr, options);
    }
    refuse_kind(st, blk_dev);
    if (is_null_device(st)) return open_null(blk_dev, options.wrap);
    if (S_ISBLK(st.st_mode)) {
        target t = open_device(m, p, blk_dev, options);
        t.in_place = options.in_place;
        return t;
    }
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR; // as opening it to write would say
        fail_opening();
    }
    return open_image(m, blk_dev, &st, options);
}

target open_target_to_read(const char* blk_dev, const os::device_wrapper& wrap) {
    struct stat st;
    if (stat(blk_dev, &st) != 0) fail_opening();
    refuse_kind(st, blk_dev);
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        fail_opening();
    }
    target t;
    t.kind = S_ISBLK(st.st_mode)  ? target_kind::device
             : is_null_device(st) ? target_kind::null
                                  : target_kind::image;
    t.name = blk_dev;
    t.in_place = true;
    t.fd = open(blk_dev, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (t.fd < 0 || fstat(t.fd, &st) != 0) fail_opening();
    if (S_ISREG(st.st_mode)) refuse_under_dev(st.st_dev, blk_dev);
    refuse_standard_outputs(os::storage_of(os::facts_of(t.fd)), blk_dev);
    t.device = device_over(t.fd, wrap);
    return t;
}

std::uint64_t target_size(const target& t) {
    struct stat st;
    if (fstat(t.fd, &st) != 0) fail_opening();
    if (!S_ISBLK(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    auto size = os::block_device_size(t.fd);
    if (!size) fail_opening();
    return *size;
}

void stop_if_interrupted(const target& t, bool written) {
    int signal = cli::interruption();
    if (signal == 0) return;
    const char* name = t.name.c_str();
    if (t.in_place)
        cli::stop(128 + signal,
                  "kelvo-conf: interrupted; each configuration on %s is its old or its new "
                  "version; run --update again\n",
                  name);
    if (t.block() && written)
        cli::stop(128 + signal,
                  "kelvo-conf: interrupted; %s now holds no boot partition; write it again\n",
                  name);
    cli::stop(128 + signal, "kelvo-conf: interrupted; %s is unchanged\n", name);
}

void commit_target(target& t) {
    flush_partition_checked(*t.device, !t.in_place);
    keep_length();
    // The descriptor is closed here, checked, and is the target's no longer.
    if (close(std::exchange(t.fd, -1)) != 0) fail_writing(errno);
    if (!t.regular() || t.in_place) return;
    stop_if_interrupted(t, false);
    put_new_image_file_in_place(t.image);
    cli::ignore_interruptions();
}

void remove_leftovers(const target& t) {
    if (t.regular()) remove_leftover_image_files(t.image);
}

void start_without_targets() {
    forget_new_image_file();
    keep_length();
}

} // namespace conf
