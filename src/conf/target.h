#pragma once

#include "model.h"

namespace conf {

// Opens the target for reading and writing once the configuration has been read. An image file
// is created or emptied; a block device is opened exclusively, so that a mounted one is refused.
int open_target(const model& m, const char* blk_dev);

// Flushes and closes the target, so that a write error that only surfaces on the way to storage
// is still reported.
void close_target(int fd);

} // namespace conf
