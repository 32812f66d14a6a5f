#pragma once

// What an update or a check finds on the target: its superblock and block positions, decoded.

#include "bootfs/partition_map.h"
#include "cli/result.h"
#include "target/target.h"
#include "write/plan.h"

#include <cstdint>

namespace conf {

struct card {
    bootfs::partition_map map;
    metadata_blocks blocks; // as read, zeros past the target's end
    std::uint64_t size;     // of the device or the image file
};

// Reads the target's superblock and block positions. A target that holds no boot partition (no
// magic, another version) or an unsound one (payloads that overlap, lie in the metadata or run
// past its end, named by the first) is refused: an update must know what it keeps.
cli::result<card> read_card(const target& t);

} // namespace conf
