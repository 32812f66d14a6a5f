#pragma once

#include "cli/result.h"
#include "os/device.h"

namespace unconf {

// Prints the map of the partition and its findings, as text or as JSON, and writes nothing.
// Returns the exit status: 0 for a sound partition, 1 when there is any finding.
cli::result<int> list_partition(const char* blk_dev, bool json, const os::device_wrapper& wrap);

} // namespace unconf
