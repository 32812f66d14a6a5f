#pragma once

// What the mount table says of a file system, where a file's own status cannot tell: /dev's
// devtmpfs calls itself a tmpfs to statfs, and an overlay's merged file shows no sign of the
// layer file whose bytes it is.

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace os {

// One line of /proc/self/mountinfo, its paths unescaped.
struct mount_entry {
    int id = 0;
    dev_t dev = 0;
    std::string root;        // the directory of the file system that is mounted here
    std::string mount_point; // where, as this process names it
    std::string type;
    std::string super_options; // as the file system gives them, escaped
};

// The lines of a mount table in the format of /proc/self/mountinfo; a line that cannot be read
// is left out.
std::vector<mount_entry> parse_mount_table(std::string_view text);

// This process's mount table.
std::vector<mount_entry> read_mount_table();

// Whether the file system with this device number (a file's st_dev) is a devtmpfs.
bool on_devtmpfs(dev_t dev);

// Where the file at path (absolute, links resolved, below the mount point) of an overlay
// mount lies in each of its layers that the path can show: in the upper layer, then in each
// lower layer from the top. Empty where the mount is no overlay, or where its options name a
// layer by a relative path, which cannot be followed from here.
std::vector<std::string> overlay_layer_paths(const mount_entry& mount, const std::string& path);

} // namespace os
