#pragma once

#include "model.h"

#include <cstdint>

namespace conf {

void write_superblock(const model& m, int fd);

// Copies every payload once, in registration order, setting its offset and size; returns the
// data cursor, the end of the data space raised to a multiple of 512.
std::uint64_t write_data_space(model& m, int fd);

// Writes all 32 block positions: configuration blocks, file list blocks in the free positions,
// and zero blocks.
void write_block_positions(const model& m, int fd);

} // namespace conf
