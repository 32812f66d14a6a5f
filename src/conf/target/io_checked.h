#pragma once

// The target's writes and flushes, each checked, and the messages of the ones that fail.

#include "cli/result.h"
#include "os/device.h"

#include <cstddef>
#include <cstdint>

namespace conf {

// "ERROR: failed writing bootfs!!! <error>", the end of every failing write.
cli::error writing_error(int error);

// "can't open block device: <error>", from errno: the target cannot be opened or made.
cli::error opening_error();

// Writes the whole buffer at the offset.
cli::result<> checked_write(os::device& d, const void* buf, std::size_t len, std::uint64_t offset);

// Brings the data written to the target to storage. A special file that cannot be flushed
// (/dev/null) is no failure; neither is it in checked_sync.
cli::result<> checked_flush(os::device& d);

// Brings a partition whose superblock is written to storage, with the file's record. If that
// fails and retract is set, the superblock is overwritten with zeros as far as the device still
// allows: a partition that could not be brought to storage must not look complete. An update in
// place never retracts: each of its configurations is whole, old or new.
cli::result<> checked_sync(os::device& d, bool retract = true);

// Overwrites the superblock with zeros and flushes, ignoring failures: the run is failing.
void retract_superblock(os::device& d);

} // namespace conf
