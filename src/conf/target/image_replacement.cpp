#include "target/image_replacement.h"

#include "os/links.h"
#include "os/lock.h"
#include "target/io_checked.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <random>
#include <unistd.h>

namespace conf {

namespace {

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};

// The file the path names, following symbolic links, also where that file does not exist yet.
cli::result<std::string> final_path(const char* blk_dev, bool exists) {
    if (exists) {
        char resolved[PATH_MAX];
        if (!realpath(blk_dev, resolved)) return opening_error();
        return std::string(resolved);
    }
    auto path = os::links_followed(blk_dev);
    if (!path) return opening_error();
    return *path;
}

constexpr char suffix_letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t suffix_length = 6;
// What no one else's file beside an image is called: a user's ".card.img.backup" is no leftover.
constexpr char own_prefix[] = ".kelvo-conf.";

std::string random_suffix() {
    static std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> letter(0, sizeof suffix_letters - 2);
    std::string s(suffix_length, ' ');
    for (char& c : s)
        c = suffix_letters[letter(pick)];
    return s;
}

// ".kelvo-conf.NAME.", with NAME cut where the whole would be longer than a directory takes: an
// image of a name near the longest still gets a new file. Two images whose long names begin
// alike share the prefix, and a new file of either is still only ever one of ours.
std::string new_file_prefix(const std::string& final_name) {
    const std::size_t room = NAME_MAX - (sizeof own_prefix - 1) - 1 - suffix_length;
    return own_prefix + final_name.substr(0, room) + ".";
}

std::string new_file_name(const std::string& final_name) {
    return new_file_prefix(final_name) + random_suffix();
}

// ".kelvo-conf.NAME." and the suffix, as a new file beside NAME is named.
bool named_as_new_file(const std::string& name, const std::string& final_name) {
    const std::string prefix = new_file_prefix(final_name);
    return name.size() == prefix.size() + suffix_length && name.starts_with(prefix) &&
           name.find_first_not_of(suffix_letters, prefix.size()) == std::string::npos;
}

cli::error making_error(const char* blk_dev) {
    return cli::failure("ERROR: can't make a new file beside %s: %s\n", blk_dev,
                        std::strerror(errno));
}

// Makes a file of a new name beside the final one and locks it. A run looking for leftovers
// may take the file's lock between the two and remove the file: one it holds or has removed
// is left to it, and another name is tried. Where the file system takes no locks, no run can
// take the file for a leftover either.
cli::result<os::unique_fd> make_locked_file(new_image_file& f, const char* blk_dev) {
    for (int attempt = 0;; ++attempt) {
        f.new_name = new_file_name(f.final_name);
        os::unique_fd fd{openat(f.dir.get(), f.new_name.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (!fd && (errno != EEXIST || attempt == 100)) return making_error(blk_dev);
        if (!fd) continue;
        struct stat st;
        if (os::lock_exclusively(fd.get()) != os::lock_result::held && fstat(fd.get(), &st) == 0 &&
            st.st_nlink > 0)
            return fd;
        fd = {};
        if (attempt == 100) return making_error(blk_dev);
    }
}

// A file without a name, which no other run can see, and which the system removes with its
// last descriptor; none where the file system or the kernel makes none (EOPNOTSUPP, EISDIR).
cli::result<os::unique_fd> make_unnamed_file(const new_image_file& f, const char* blk_dev) {
    os::unique_fd fd{openat(f.dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)};
    if (!fd && errno != EOPNOTSUPP && errno != EISDIR) return making_error(blk_dev);
    // Taken, or the file system takes no locks: then no run can take it either.
    if (fd) os::lock_exclusively(fd.get());
    return fd;
}

// Gives the complete unnamed file a name of ours, from which it is renamed over the old file.
cli::result<> link_unnamed_file(new_image_file& f) {
    const std::string self = "/proc/self/fd/" + std::to_string(f.held.get());
    for (int attempt = 0;; ++attempt) {
        const std::string name = new_file_name(f.final_name);
        int linked = linkat(AT_FDCWD, self.c_str(), f.dir.get(), name.c_str(), AT_SYMLINK_FOLLOW);
        // Without /proc a descriptor is linked by itself, which takes the right to look up any
        // path.
        if (linked != 0 && errno == ENOENT)
            linked = linkat(f.held.get(), "", f.dir.get(), name.c_str(), AT_EMPTY_PATH);
        if (linked == 0) {
            f.new_name = name;
            f.named = true;
            return {};
        }
        if (errno != EEXIST || attempt == 100) return writing_error(errno);
    }
}

// vfat gives every file the modes and the owner of its mount, and refuses another (EPERM),
// as file systems through FUSE may (ENOSYS): there the new file has what the old one had.
bool keeps_no_modes(int error) {
    return error == EPERM || error == ENOSYS || error == EOPNOTSUPP;
}

mode_t creation_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

} // namespace

new_image_file& new_image_file::operator=(new_image_file&& other) noexcept {
    std::swap(dir, other.dir);
    std::swap(final_name, other.final_name);
    std::swap(new_name, other.new_name);
    std::swap(held, other.held);
    std::swap(named, other.named);
    return *this;
}

new_image_file::~new_image_file() {
    if (named) unlinkat(dir.get(), new_name.c_str(), 0);
}

cli::result<new_image_file> place_new_image_file(const char* blk_dev, bool exists) {
    const auto path = final_path(blk_dev, exists);
    if (!path) return path.error();
    std::size_t slash = path->rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path->substr(0, slash);
    new_image_file f;
    f.dir = os::unique_fd{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    f.final_name = slash == std::string::npos ? *path : path->substr(slash + 1);
    if (!f.dir) return opening_error();
    return f;
}

void remove_leftover_image_files(const new_image_file& f) {
    os::unique_fd listed{dup(f.dir.get())};
    std::unique_ptr<DIR, dir_closer> entries{listed ? fdopendir(listed.get()) : nullptr};
    if (!entries) return;
    listed.release(); // the stream owns it now
    while (const dirent* e = readdir(entries.get())) {
        if (!named_as_new_file(e->d_name, f.final_name)) continue;
        // A live run holds its new file locked; one that was killed holds nothing.
        os::unique_fd file{
            openat(f.dir.get(), e->d_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        struct stat held, named;
        if (!file || fstat(file.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
            os::lock_exclusively(file.get()) != os::lock_result::taken ||
            fstatat(f.dir.get(), e->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            named.st_ino != held.st_ino || named.st_dev != held.st_dev)
            continue;
        unlinkat(f.dir.get(), e->d_name, 0);
    }
}

cli::result<os::unique_fd> make_new_image_file(new_image_file& f, const char* blk_dev,
                                               const struct stat* old) {
    auto fd = make_unnamed_file(f, blk_dev);
    if (fd && !*fd) {
        fd = make_locked_file(f, blk_dev);
        f.named = static_cast<bool>(fd);
    }
    if (!fd) return fd.error();
    f.held = os::unique_fd{dup(fd->get())};
    if (!f.held) return making_error(blk_dev);
    if (fchmod(fd->get(), old ? old->st_mode & 07777 : creation_mode()) != 0 &&
        !keeps_no_modes(errno))
        return opening_error();
    // Only root can give a file away; the owner of a shared image stays who it was.
    if (old && geteuid() == 0 && fchown(fd->get(), old->st_uid, old->st_gid) != 0 &&
        !keeps_no_modes(errno))
        return opening_error();
    return fd;
}

cli::result<> put_new_image_file_in_place(new_image_file& f) {
    if (f.new_name.empty())
        if (auto linked = link_unnamed_file(f); !linked) return linked;
    if (renameat(f.dir.get(), f.new_name.c_str(), f.dir.get(), f.final_name.c_str()) != 0)
        return writing_error(errno);
    f.named = false;
    f.held = {}; // in place: its lock may go
    if (fsync(f.dir.get()) != 0) return writing_error(errno);
    return {};
}

} // namespace conf
