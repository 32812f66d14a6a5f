#pragma once

#include "model.h"
#include "plan.h"

namespace conf {

struct target {
    int fd;
    bool regular; // an image file, which the writer sizes itself
    bool block;   // a block device
};

// Opens the target once the configuration has been read and the data space planned, and
// refuses, before any write, a target that is an input, another process's image file, a whole
// disk with partitions or a device too small for the plan. An image file is created or
// emptied; a block device is opened exclusively, so that a mounted one is refused.
target open_target(const model& m, const plan& p, const char* blk_dev);

// Flushes and closes the target, so that a write error that only surfaces on the way to storage
// is still reported.
void close_target(const target& t);

} // namespace conf
