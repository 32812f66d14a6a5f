#include "target/target.h"

#include "bootfs/layout.h"
#include "bootfs/partition_map.h"
#include "cli/interrupt.h"
#include "cli/report.h"
#include "input/read_error.h"
#include "os/lock.h"
#include "os/loop_device.h"
#include "os/mounts.h"
#include "os/signature.h"
#include "os/storage.h"
#include "os/storage_facts.h"
#include "target/io_checked.h"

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
        if (os::share_storage(target, os::storage_of(os::facts_of(d.fd.get())))) return true;
    return false;
}

bool is_null_device(const struct stat& st) {
    return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

// A character device would swallow the partition (/dev/zero) or do worse, a FIFO would hold
// the run, a socket cannot be written at all: none of them keeps a partition.
cli::result<> refuse_kind(const struct stat& st, const char* blk_dev) {
    const char* kind = S_ISCHR(st.st_mode) && !is_null_device(st) ? "character device"
                       : S_ISFIFO(st.st_mode)                     ? "FIFO"
                       : S_ISSOCK(st.st_mode)                     ? "socket"
                                                                  : nullptr;
    if (kind)
        return cli::failure("ERROR: %s is a %s; name a block device or an image file\n", blk_dev,
                            kind);
    return {};
}

// The report would be written into the partition.
cli::result<> refuse_standard_outputs(const os::storage& target, const char* blk_dev) {
    const auto released = cli::release_standard_outputs_sharing(target);
    if (!released) return released.error();
    if (*released != 0)
        return cli::failure("ERROR: target '%s' is also the standard output or error\n", blk_dev);
    return {};
}

cli::result<> refuse_shared(const model& m, const os::storage& target, const char* blk_dev) {
    if (is_input(m, target))
        return cli::failure("ERROR: target '%s' is also an input file\n", blk_dev);
    return refuse_standard_outputs(target, blk_dev);
}

// A run that finds no card must not leave a file in the devices' own file system, where the
// next run would take it for the card.
cli::result<> refuse_under_dev(dev_t file_system, const char* blk_dev) {
    if (os::on_devtmpfs(file_system))
        return cli::failure("ERROR: %s is no device; an image file is not made under /dev\n",
                            blk_dev);
    return {};
}

// The other names of an image file would keep the old partition when a new file replaces it.
cli::result<> refuse_other_names(const struct stat& st, const char* blk_dev, bool force) {
    if (st.st_nlink <= 1) return {};
    if (!force)
        return cli::failure("ERROR: %s has %u other names, which would keep the old partition; "
                            "add --force to write it anyway\n",
                            blk_dev, static_cast<unsigned>(st.st_nlink - 1));
    cli::warn("WARNING: %s has other names that keep the old partition\n", blk_dev);
    return {};
}

// Two writers would interleave their bytes; whoever holds the target's lock keeps it.
cli::result<> lock(int fd, const char* blk_dev) {
    switch (os::lock_exclusively(fd)) {
    case os::lock_result::taken:
        return {};
    case os::lock_result::held:
        return cli::failure("ERROR: target '%s' is in use by another process\n", blk_dev);
    case os::lock_result::failed:
        break;
    }
    return opening_error();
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
cli::error probe_error(const char* blk_dev, int error) {
    return cli::failure("ERROR: %s could not be probed for other signatures: %s\n", blk_dev,
                        std::strerror(error));
}

cli::result<> refuse_foreign(int fd, const char* blk_dev) {
    os::probe_result r = os::probe_signature(fd);
    if (r.error != 0) return probe_error(blk_dev, r.error);
    if (!r.found) return {};
    std::string what =
        with_article(r.found->type) + (r.found->file_system       ? " file system"
                                       : r.found->partition_table ? " partition table"
                                                                  : " signature");
    return cli::failure("ERROR: %s holds %s; add --force to overwrite it\n", blk_dev, what.c_str());
}

// What --force overwrites is gone after the write, not only covered at the start: a second
// header or a superblock at the end would still be found by the next run, and by the system.
cli::result<std::vector<bootfs::payload_range>> find_foreign_magics(int fd, const char* blk_dev) {
    const os::magics_result r = os::find_signature_magics(fd);
    if (r.error != 0) return probe_error(blk_dev, r.error);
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
// A layer file locked already (`held`) is not locked again: a second lock of one process's
// own would be refused as another's.
cli::result<os::unique_fd> lock_layer(const os::file_facts& facts, const char* blk_dev,
                                      const os::unique_fd& held = {}) {
    const os::layer_file* shown = os::shown_layer(facts.file);
    if (facts.what != os::file_facts::kind::regular || !shown) return os::unique_fd{};
    struct stat st;
    if (held && fstat(held.get(), &st) == 0 && os::file_id{st.st_dev, st.st_ino} == shown->id)
        return os::unique_fd{};
    os::unique_fd file{open(shown->path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)};
    if (!file || fstat(file.get(), &st) != 0 || os::file_id{st.st_dev, st.st_ino} != shown->id)
        return os::unique_fd{};
    if (auto locked = lock(file.get(), blk_dev); !locked) return locked.error();
    return file;
}

// A file on an overlay whose layer file cannot be found is guarded as the merged file alone: a
// loop device over the layer file, or a writer by its path, would go unseen. Said, not refused:
// such an overlay is a user's own, and nothing else is known to be wrong with it.
void warn_of_unseen_layer(const os::file_facts& facts, const char* blk_dev) {
    const os::regular_file* f = facts.what == os::file_facts::kind::regular ? &facts.file
                                : facts.backing                             ? &*facts.backing
                                                                            : nullptr;
    if (f && os::layer_unknown(*f))
        cli::warn("WARNING: %s is on an overlay whose layer files cannot be found (layers named "
                  "by relative paths, a renamed directory or another mount namespace); a loop "
                  "device or a writer of its layer file would go unseen\n",
                  shown(blk_dev).c_str());
}

cli::result<os::unique_fd> lock_layer_file(int fd, const char* blk_dev,
                                           const os::unique_fd& held = {}) {
    return lock_layer(os::facts_of(fd), blk_dev, held);
}

// A loop device, a partition of one and the file behind them are one storage: a writer of any
// takes the file's lock.
cli::result<os::unique_fd> lock_backing_file(int fd, const struct stat& st, const char* blk_dev) {
    auto backing = os::backing_file_of(fd, st.st_rdev);
    if (!backing) return os::unique_fd{};
    os::unique_fd file{open(backing->path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)};
    struct stat fst;
    if (!file || fstat(file.get(), &fst) != 0 || os::file_id{fst.st_dev, fst.st_ino} != backing->id)
        return os::unique_fd{};
    if (auto locked = lock(file.get(), blk_dev); !locked) return locked.error();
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
cli::error device_opening_error(const char* blk_dev) {
    const int error = errno;
    struct stat st;
    std::string detail = "kelvo-conf: " + shown(blk_dev);
    if (error == EBUSY && stat(blk_dev, &st) == 0 && S_ISBLK(st.st_mode))
        detail += " " + holder_of(st.st_rdev);
    errno = error;
    return cli::system_failure("can't open block device\n", detail);
}

// How long a loop device may take to say which file is behind it, before the run gives up on
// it: an open of a busy device sleeps until the device is idle.
constexpr std::chrono::seconds loop_patience{5};

// An image file that backs a loop device would be written by two names; one replaced under the
// device would leave it showing the old bytes.
cli::result<> refuse_attached(const os::storage& storage, const char* blk_dev) {
    const os::loop_search found = os::find_loop_device_over(storage, loop_patience);
    if (found.error != 0)
        return cli::failure("ERROR: can't look for loop devices over %s: %s\n", blk_dev,
                            std::strerror(found.error));
    if (!found.unanswered.empty())
        return cli::failure("ERROR: %s did not answer within %lld seconds: can't tell whether %s "
                            "is attached to it; try again once it is idle\n",
                            found.unanswered.c_str(), static_cast<long long>(loop_patience.count()),
                            blk_dev);
    if (!found.over.empty())
        return cli::failure("ERROR: %s is attached as %s; name that device, or detach it\n",
                            blk_dev, found.over.c_str());
    return {};
}

cli::result<target> open_device(const model& m, std::uint64_t partition_end, const char* blk_dev,
                                target_options options) {
    target t;
    t.kind = target_kind::device;
    t.name = blk_dev;
    t.in_place = options.in_place;
    t.fd = os::unique_fd{open(blk_dev, O_RDWR | O_EXCL | O_CLOEXEC)};
    struct stat st;
    if (!t.fd || fstat(t.fd.get(), &st) != 0) return device_opening_error(blk_dev);
    t.device = device_over(t.fd.get(), options.wrap);
    const os::file_facts facts = os::facts_of(t.fd.get(), st);
    warn_of_unseen_layer(facts, blk_dev);
    if (auto r = refuse_shared(m, os::storage_of(facts), blk_dev); !r) return std::move(r).error();
    if (auto r = lock(t.fd.get(), blk_dev); !r) return std::move(r).error();
    auto backing = lock_backing_file(t.fd.get(), st, blk_dev);
    if (!backing) return std::move(backing).error();
    t.backing_file = std::move(*backing);
    if (t.backing_file) {
        auto layer = lock_layer_file(t.backing_file.get(), blk_dev);
        if (!layer) return std::move(layer).error();
        t.layer_file = std::move(*layer);
    }
    if (whole_disk_with_partitions(st.st_rdev))
        return cli::failure(
            "ERROR: %s is a whole disk with partitions; name one of its partitions\n", blk_dev);
    if (options.in_place)
        if (auto r = refuse_without_boot_partition(*t.device, blk_dev); !r)
            return std::move(r).error();
    if (!options.force) {
        if (auto r = refuse_foreign(t.fd.get(), blk_dev); !r) return std::move(r).error();
    } else {
        auto magics = find_foreign_magics(t.fd.get(), blk_dev);
        if (!magics) return std::move(magics).error();
        t.foreign_magics = std::move(*magics);
    }
    if (auto size = os::block_device_size(t.fd.get()); size && *size < partition_end)
        return cli::no_fit(
            "ERROR: %s is too small: the partition needs %llu bytes, the device holds %llu\n",
            blk_dev, static_cast<unsigned long long>(partition_end),
            static_cast<unsigned long long>(*size));
    return t;
}

// The checks of an image file that is there already, which is opened as old and locked, with
// the lower layer file of an overlay that its open copies up.
cli::result<> check_old_image(const model& m, const char* blk_dev, const struct stat& named,
                              target& t, os::unique_fd& old, struct stat& st) {
    if (auto r = refuse_under_dev(named.st_dev, blk_dev); !r) return r;
    // By the path: an open for writing would copy a file of an overlay's lower layer up, and
    // the merged path would show that copy.
    const os::file_facts facts = os::facts_of_path(blk_dev);
    warn_of_unseen_layer(facts, blk_dev);
    const os::storage storage = os::storage_of(facts);
    if (auto r = refuse_shared(m, storage, blk_dev); !r) return r;
    if (auto r = refuse_attached(storage, blk_dev); !r) return r;
    // A writer by a lower layer's path holds that file's lock while the open below copies it
    // up: the copy would be of half its bytes.
    auto lower = lock_layer(facts, blk_dev);
    if (!lower) return std::move(lower).error();
    t.lower_layer_file = std::move(*lower);
    // The old file is only read and locked; a FIFO put in its place must not hold the run.
    old = os::unique_fd{open(blk_dev, O_RDWR | O_NONBLOCK | O_CLOEXEC)};
    if (!old || fstat(old.get(), &st) != 0) return opening_error();
    if (auto r = refuse_kind(st, blk_dev); !r) return r;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL; // it was swapped for something else since
        return opening_error();
    }
    return lock(old.get(), blk_dev);
}

cli::result<target> open_image(const model& m, const char* blk_dev, const struct stat* named,
                               target_options options) {
    target t;
    t.kind = target_kind::image;
    t.name = blk_dev;
    const bool exists = named != nullptr;
    struct stat st;
    os::unique_fd old;
    std::unique_ptr<os::device> held;
    if (exists) {
        if (auto r = check_old_image(m, blk_dev, *named, t, old, st); !r)
            return std::move(r).error();
        auto layer = lock_layer_file(old.get(), blk_dev, t.lower_layer_file);
        if (!layer) return std::move(layer).error();
        t.layer_file = std::move(*layer);
        held = device_over(old.get(), options.wrap);
        if (options.in_place)
            if (auto r = refuse_without_boot_partition(*held, blk_dev); !r)
                return std::move(r).error();
        if (!options.force && st.st_size > 0)
            if (auto r = refuse_foreign(old.get(), blk_dev); !r) return std::move(r).error();
        if (!options.in_place)
            if (auto r = refuse_other_names(st, blk_dev, options.force); !r)
                return std::move(r).error();
    }
    auto place = place_new_image_file(blk_dev, exists);
    if (!place) return std::move(place).error();
    struct stat dir;
    if (!exists && fstat(place->dir.get(), &dir) == 0)
        if (auto r = refuse_under_dev(dir.st_dev, blk_dev); !r) return std::move(r).error();
    t.image = std::move(*place);
    if (options.in_place) {
        t.in_place = true;
        t.fd = std::move(old);
        t.device = std::move(held);
        fcntl(t.fd.get(), F_SETFL, fcntl(t.fd.get(), F_GETFL) & ~O_NONBLOCK);
        if (options.force) {
            auto magics = find_foreign_magics(t.fd.get(), blk_dev);
            if (!magics) return std::move(magics).error();
            t.foreign_magics = std::move(*magics);
        }
        t.growth = image_growth(*t.device, static_cast<std::uint64_t>(st.st_size));
        return t;
    }
    remove_leftover_image_files(t.image);
    t.old_file = std::move(old);
    t.old_device = std::move(held);
    auto fd = make_new_image_file(t.image, blk_dev, exists ? &st : nullptr);
    if (!fd) return std::move(fd).error();
    t.fd = std::move(*fd);
    t.device = device_over(t.fd.get(), options.wrap);
    return t;
}

cli::result<target> open_null(const char* blk_dev, const os::device_wrapper& wrap) {
    target t;
    t.kind = target_kind::null;
    t.name = blk_dev;
    t.fd = os::unique_fd{open(blk_dev, O_RDWR | O_CLOEXEC)};
    if (!t.fd) return opening_error();
    t.device = device_over(t.fd.get(), wrap);
    return t;
}

} // namespace

cli::result<target> open_target(const model& m, std::uint64_t partition_end, const char* blk_dev,
                                target_options options) {
    cli::catch_interruptions();
    if (*blk_dev == '\0') {
        errno = ENOENT; // as opening it would say; no file is made for an empty name
        return opening_error();
    }
    struct stat st;
    if (stat(blk_dev, &st) != 0) {
        // An update needs what is there: a missing target is an error to open.
        if (errno != ENOENT || options.in_place) return opening_error();
        return open_image(m, blk_dev, nullptr, options);
    }
    if (auto r = refuse_kind(st, blk_dev); !r) return std::move(r).error();
    if (is_null_device(st)) return open_null(blk_dev, options.wrap);
    if (S_ISBLK(st.st_mode)) return open_device(m, partition_end, blk_dev, options);
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR; // as opening it to write would say
        return opening_error();
    }
    return open_image(m, blk_dev, &st, options);
}

cli::result<target> open_target_to_read(const char* blk_dev, const os::device_wrapper& wrap) {
    struct stat st;
    if (stat(blk_dev, &st) != 0) return opening_error();
    if (auto r = refuse_kind(st, blk_dev); !r) return std::move(r).error();
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return opening_error();
    }
    target t;
    t.kind = S_ISBLK(st.st_mode)  ? target_kind::device
             : is_null_device(st) ? target_kind::null
                                  : target_kind::image;
    t.name = blk_dev;
    t.in_place = true;
    t.fd = os::unique_fd{open(blk_dev, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (!t.fd || fstat(t.fd.get(), &st) != 0) return opening_error();
    if (S_ISREG(st.st_mode))
        if (auto r = refuse_under_dev(st.st_dev, blk_dev); !r) return std::move(r).error();
    if (auto r = refuse_standard_outputs(os::storage_of(os::facts_of(t.fd.get())), blk_dev); !r)
        return std::move(r).error();
    t.device = device_over(t.fd.get(), wrap);
    return t;
}

cli::result<std::uint64_t> target_size(const target& t) {
    struct stat st;
    if (fstat(t.fd.get(), &st) != 0) return opening_error();
    if (!S_ISBLK(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    auto size = os::block_device_size(t.fd.get());
    if (!size) return opening_error();
    return *size;
}

cli::result<> check_interruption(const target& t, bool written) {
    int signal = cli::interruption();
    if (signal == 0) return {};
    const char* name = t.name.c_str();
    if (t.in_place)
        return cli::interrupted(signal,
                                "kelvo-conf: interrupted; each configuration on %s is its old or "
                                "its new version; run --update again with the same "
                                "configuration\n",
                                name);
    if (t.block() && written)
        return cli::interrupted(
            signal, "kelvo-conf: interrupted; %s now holds no boot partition; write it again\n",
            name);
    return cli::interrupted(signal, "kelvo-conf: interrupted; %s is unchanged\n", name);
}

cli::result<> commit_target(target& t) {
    if (auto r = checked_sync(*t.device, !t.in_place); !r) return r;
    t.growth.keep();
    // The descriptor is closed here, checked, and is the target's no longer.
    if (close(t.fd.release()) != 0) return writing_error(errno);
    if (!t.regular() || t.in_place) return {};
    if (auto r = check_interruption(t, false); !r) return r;
    if (auto r = put_new_image_file_in_place(t.image); !r) return r;
    cli::ignore_interruptions();
    return {};
}

void remove_leftovers(const target& t) {
    if (t.regular()) remove_leftover_image_files(t.image);
}

bool holds_this_format(const bootfs::partition_map& m) {
    return m.magic == bootfs::sb_magic && m.version == bootfs::format_version;
}

cli::error no_boot_partition(const char* name) {
    return cli::failure(
        "ERROR: %s holds no boot partition to update; write it whole without --update\n", name);
}

cli::result<> refuse_without_boot_partition(os::device& d, const char* name) {
    std::vector<std::uint8_t> bytes(bootfs::block_size);
    os::read_result r = d.read_at(bytes.data(), bytes.size(), 0);
    if (r.error != 0) return read_error(name, r.error);
    bytes.resize(r.done);
    if (!holds_this_format(bootfs::decode_partition(bytes, bytes.size())))
        return no_boot_partition(name);
    return {};
}

} // namespace conf
