#pragma once

#include "model.h"
#include "partition_writer.h"
#include "target.h"

#include <cstdint>

namespace conf {

// Reads the written partition back from storage, not from the page cache, and compares the
// superblock and block positions with what was written and every payload with its source.
// Ends the run at the first difference; returns the number of bytes compared.
std::uint64_t verify_partition(const model& m, const target& t, const metadata_blocks& written);

} // namespace conf
