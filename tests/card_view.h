#pragma once

// A target as the tests see it, an image file or a block device alike: its path, the key fault
// rules and the trace know it by, and its bytes.

#include "harness.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace kt {

struct card_view {
    std::string path;
    std::string key;
    std::function<void(const std::string&)> put;
    std::function<std::string()> get;
};

inline card_view image_file(const fs::path& path) {
    return {path.string(), path.filename().string(),
            [path](const std::string& bytes) { write_file(path, bytes); },
            [path] { return read_file(path); }};
}

// A loop device is read and written through the device, whose cache is not the backing file's.
inline card_view block_device(const std::string& device) {
    return {device, fs::path(device).filename().string(),
            [device](const std::string& bytes) {
                int fd = open(device.c_str(), O_WRONLY);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0),
                          static_cast<ssize_t>(bytes.size()));
                ASSERT_EQ(fsync(fd), 0);
                close(fd);
            },
            [device] { return read_file(device); }};
}

} // namespace kt
