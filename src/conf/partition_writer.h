#pragma once

#include "model.h"
#include "target.h"

#include <cstdint>

namespace conf {

// Writes the whole partition and its report, in an order that an interruption at any moment
// cannot turn into a partition that looks valid and is not: the old superblock and block
// positions are zeroed and flushed first, then the payloads and the new block positions go out
// and are flushed, and the superblock with its magic comes last.
void write_partition(model& m, const target& t);

} // namespace conf
