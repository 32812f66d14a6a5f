#pragma once

// Reads a partition's superblock and block positions into the one map that the export and the
// listing both walk.

#include "bootfs/partition_map.h"
#include "partition.h"

namespace unconf {

// For the export: the superblock must be whole ("failed reading bootfs!!! unexpected end of
// the partition" otherwise); the positions are read as far as the partition goes, and a
// position that is not whole fails the export when the walk reaches it. A partition without the
// superblock's magic is said to have none, and exported anyway.
cli::result<bootfs::partition_map> read_map_for_export(const partition& part, const char* blk_dev);

// For the listing: whatever the partition holds, zeros past its end, with the contents of the
// image payloads recognised from their first bytes.
cli::result<bootfs::partition_map> read_map_for_listing(const partition& part);

} // namespace unconf
