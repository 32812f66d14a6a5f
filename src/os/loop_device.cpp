#include "os/loop_device.h"

#include "os/storage_facts.h"
#include "os/unique_fd.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/loop.h>
#include <memory>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace os {

namespace {

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};

struct sysfs_backing {
    std::string path; // without the line feed and the mark of a deleted file
    bool deleted;
};

std::optional<sysfs_backing> sysfs_backing_path(const std::string& loop_dir) {
    std::ifstream in(loop_dir + "/loop/backing_file");
    std::string path;
    if (!in || !std::getline(in, path) || path.empty()) return {};
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.ends_with(deleted)) {
        path.resize(path.size() - deleted.size());
        return sysfs_backing{path, true};
    }
    return sysfs_backing{path, false};
}

bool status_of(int loop_fd, loop_info64& info) {
    return ioctl(loop_fd, LOOP_GET_STATUS64, &info) == 0;
}

struct attached_device {
    std::string name; // "loopN"
    sysfs_backing backing;
};

std::vector<attached_device> attached_loop_devices() {
    std::vector<attached_device> devices;
    std::unique_ptr<DIR, dir_closer> block{opendir("/sys/block")};
    if (!block) return devices;
    while (const dirent* e = readdir(block.get())) {
        std::string name = e->d_name;
        if (!name.starts_with("loop")) continue;
        if (auto backing = sysfs_backing_path("/sys/block/" + name))
            devices.push_back({name, *backing});
    }
    return devices;
}

// Whether the backing path that sysfs gave leads to the storage s. The path of a deleted file
// may name a new file of that name.
bool named_by_sysfs(const sysfs_backing& backing, const storage& s) {
    return !backing.deleted && share_storage(s, storage_of(facts_of_path(backing.path)));
}

bool answered_by_device(const std::string& name, const storage& s) {
    unique_fd fd{open(("/dev/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    loop_info64 info{};
    return fd && status_of(fd.get(), info) &&
           share_storage(s, file_storage({static_cast<dev_t>(info.lo_device),
                                          static_cast<ino_t>(info.lo_inode)}));
}

// The child's side: one byte for each step, 'y' where the device shows s, which ends the look,
// else 'n'; first every device by its sysfs path, then each device asked. Its standard streams
// are let go, so that a child that sleeps on a device holds no pipe of the caller's open.
[[noreturn]] void answer(const std::vector<attached_device>& devices, const storage& s, int out) {
    int null_fd = open("/dev/null", O_RDWR);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO && null_fd >= 0; ++fd)
        dup2(null_fd, fd);
    for (std::size_t step = 0; step < 2 * devices.size(); ++step) {
        const attached_device& d = devices[step % devices.size()];
        const bool shows =
            step < devices.size() ? named_by_sysfs(d.backing, s) : answered_by_device(d.name, s);
        const char verdict = shows ? 'y' : 'n';
        if (write(out, &verdict, 1) != 1 || shows) break;
    }
    _exit(0);
}

// Adds what the child has answered to `got`, waiting at most patience for the first byte;
// false where none came.
bool read_answers(int in, std::string& got, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{in, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue; // a signal is noted, and obeyed later
        char bytes[256];
        ssize_t n = ready > 0 ? read(in, bytes, sizeof bytes) : 0;
        if (n <= 0) return false;
        got.append(bytes, static_cast<std::size_t>(n));
        return true;
    }
}

} // namespace

loop_search find_loop_device_over(const storage& s, std::chrono::milliseconds patience) {
    const std::vector<attached_device> devices = attached_loop_devices();
    if (devices.empty()) return {};
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return {"", "", errno};
    unique_fd answers{ends[0]};
    const pid_t child = fork();
    if (child == 0) answer(devices, s, ends[1]);
    const int fork_error = errno;
    close(ends[1]);
    if (child < 0) return {"", "", fork_error};
    std::string got;
    for (std::size_t step = 0; step < 2 * devices.size(); ++step) {
        const std::string device = "/dev/" + devices[step % devices.size()].name;
        if (got.size() <= step && !read_answers(answers.get(), got, patience)) {
            // Not waited for: a child asleep in the kernel ends only when its open returns.
            kill(child, SIGKILL);
            return {"", device, 0};
        }
        if (got[step] == 'y') {
            waitpid(child, nullptr, 0);
            return {device, "", 0};
        }
    }
    waitpid(child, nullptr, 0);
    return {};
}

std::optional<backing_file> backing_file_of(int loop_fd, dev_t rdev) {
    // A partition has no loop directory of its own; asked, it answers for its disk.
    const dev_t disk = whole_disk_of(rdev);
    auto backing = sysfs_backing_path("/sys/dev/block/" + std::to_string(major(disk)) + ":" +
                                      std::to_string(minor(disk)));
    loop_info64 info{};
    if (!backing || !status_of(loop_fd, info)) return {};
    return backing_file{{static_cast<dev_t>(info.lo_device), static_cast<ino_t>(info.lo_inode)},
                        backing->path};
}

} // namespace os
