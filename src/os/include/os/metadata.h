#pragma once

// The one read of a boot partition's metadata, which both programs decode.

#include "os/device.h"

#include <cstdint>
#include <vector>

namespace os {

struct metadata_read {
    // The superblock and as many of the 32 block positions as the device holds; the positions
    // only after a whole superblock.
    std::vector<std::uint8_t> bytes;
    int error; // 0, or the error number of the read that failed
};

metadata_read read_metadata(device& d);

} // namespace os
