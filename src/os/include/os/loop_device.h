#pragma once

// Loop devices and the files behind them: the same storage under two names.

#include <optional>
#include <string>
#include <sys/types.h>

namespace os {

// The first attached loop device (as "/dev/loopN") whose backing file is the file with this
// device and inode number, or whose backing path is `resolved` where the device cannot be
// asked (another user's loop devices).
std::optional<std::string> loop_device_backed_by(dev_t dev, ino_t ino, const std::string& resolved);

struct backing_file {
    dev_t dev;
    ino_t ino;
    std::string path; // as the kernel recorded it when the file was attached
};

// The file behind the open loop device, or the open partition of one, if it is attached.
std::optional<backing_file> backing_file_of(int loop_fd, dev_t rdev);

} // namespace os
