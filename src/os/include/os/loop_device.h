#pragma once

// Loop devices and the files behind them: the same storage under two names.

#include "os/storage.h"

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

namespace os {

// What a look through the attached loop devices found.
struct loop_search {
    std::string over;       // "/dev/loopN" that shows the storage; empty where none does
    std::string unanswered; // one that did not answer in time, where the look ended there
    int error = 0;          // where no child could be started to look
};

// Looks for an attached loop device over the storage s. The backing path that sysfs gives a
// device confirms it where that path leads to the storage; it cannot rule a device out (its
// file may have been deleted, or the path be of another mount namespace), so each other device
// is then asked for its file. An open of a busy loop device can sleep uninterruptibly, so a
// child process asks, and where one device keeps it for longer than `patience` the look ends
// there, naming that device.
loop_search find_loop_device_over(const storage& s, std::chrono::milliseconds patience);

struct backing_file {
    file_id id;
    std::string path; // as sysfs gives it now
};

// The file behind the open loop device, or the open partition of one, if it is attached.
std::optional<backing_file> backing_file_of(int loop_fd, dev_t rdev);

} // namespace os
