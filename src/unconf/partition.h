#pragma once

// The partition being exported: only read, always at explicit offsets, with one notion of where
// it ends for image files and block devices alike.

#include "bootfs/layout.h"
#include "bootfs/payload_range.h"
#include "cli/result.h"
#include "os/device.h"
#include "os/unique_fd.h"

#include <cstdint>
#include <memory>

namespace unconf {

// The end of a file that tells no size: it ends where a read meets its end.
inline constexpr std::uint64_t no_known_end = ~std::uint64_t{0};

struct partition {
    os::unique_fd fd;
    std::unique_ptr<os::device> device; // what is read at fd; a test may put its own in its place
    // The first byte past the partition: the size of an image file or of a block device, or
    // no_known_end.
    std::uint64_t end;
};

// Opens the partition read-only and finds its end. The device is the system's, or what wrap
// (where given) puts over it.
cli::result<partition> open_partition(const char* blk_dev, const os::device_wrapper& wrap);

// "ERROR: failed reading bootfs!!! <error>": a read of the partition that failed.
cli::error reading_error(int error);

// "ERROR: failed reading bootfs!!! unexpected end of the partition": a block that the partition
// holds only in part, or not at all.
cli::error unexpected_end();

// How many of the range's bytes lie inside the partition.
std::uint64_t bytes_inside(const partition& part, const bootfs::payload_range& r);

} // namespace unconf
