#pragma once

#include "os/device.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace conf {

// "ERROR: failed writing bootfs!!! <error>", the end of every failing write.
[[noreturn]] void fail_writing(int error);

// "ERROR: can't read <what>: <error>", the end of every failing read: of a source, named by its
// resolved path, or of the target, named as given.
[[noreturn]] void fail_reading(const std::string& what, int error);

// "can't open block device: <error>", from errno: the target cannot be opened or made.
[[noreturn]] void fail_opening();

// Writes the whole buffer at the offset; a failing call ends the run.
void write_checked(os::device& d, const void* buf, std::size_t len, std::uint64_t offset);

// Sets the length of an image file.
void truncate_checked(os::device& d, std::uint64_t length);

// Flushes a partition whose superblock is written. If the flush fails and retract is set, the
// superblock is overwritten with zeros as far as the device still allows before the run ends:
// a partition that could not be brought to storage must not look complete. An update in place
// never retracts: each of its configurations is whole, old or new.
void flush_partition_checked(os::device& d, bool retract = true);

// Overwrites the superblock with zeros and flushes, ignoring failures: the run is failing.
void retract_superblock(os::device& d);

// Brings the data written to the target to storage. A special file that cannot be flushed
// (/dev/null) is no failure; neither is it in flush_partition_checked.
void flush_data_checked(os::device& d);

} // namespace conf
