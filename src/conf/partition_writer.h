#pragma once

#include "bootfs/layout.h"
#include "model.h"
#include "plan.h"
#include "target.h"

#include <array>
#include <cstdint>

namespace conf {

// The superblock and the 32 block positions exactly as written, for the read-back check.
using metadata_blocks = std::array<bootfs::block_bytes, 1 + bootfs::n_positions>;

// Writes the whole partition and its report, in an order that an interruption at any moment
// cannot turn into a partition that looks valid and is not: the old superblock and block
// positions are zeroed and flushed first, then the payloads and the new block positions go out
// and are flushed, and the superblock with its magic comes last.
metadata_blocks write_partition(model& m, const plan& p, const target& t);

} // namespace conf
