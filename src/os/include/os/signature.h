#pragma once

// What another tool left on a device or in an image file, as libblkid recognises it: file
// systems, swap, RAID and volume manager members, partition tables.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// Where a signature's magic lies: its offset from the target's first byte and its length.
struct magic_place {
    std::uint64_t offset;
    std::uint64_t length;
};

struct magics_result {
    int error = 0; // 0, or why the probe could not read the target
    std::vector<magic_place> found;
};

// The magic of every signature on the open target, found as a wipe would find them: each one is
// hidden from the probes that follow, so that the second header behind a first (LUKS2's) and a
// superblock at the end beside one at the start (md 0.90's) are found too.
magics_result find_signature_magics(int fd);

} // namespace os
