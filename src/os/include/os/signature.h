#pragma once

// What another tool left on a device or in an image file, as libblkid recognises it: file
// systems, swap, RAID and volume manager members, partition tables.

#include <optional>
#include <string>

namespace os {

struct signature {
    std::string type;     // libblkid's TYPE, or its PTTYPE for a partition table
    bool file_system;     // its USAGE is "filesystem"
    bool partition_table; // no superblock, a partition table
};

struct probe_result {
    int error = 0;                  // 0, or why the probe could not read the target
    std::optional<signature> found; // none where libblkid recognises nothing
};

// Probes the open target from its first byte to its end. A result that libblkid finds
// ambivalent (two signatures that exclude each other) is still a signature: the first it names.
probe_result probe_signature(int fd);

} // namespace os
