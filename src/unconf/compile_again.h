#pragma once

// What in an export kelvo-conf would refuse: text the partition holds that the compiler does
// not take back.

#include "bootfs/partition_map.h"

namespace unconf {

// Warns, in the listing's order of findings, of a device_id or a file name of 32 bytes, a
// configuration name that is empty or only blanks, a slot with two images of one type, and
// more listed files than the compiler takes.
void warn_what_will_not_compile(const bootfs::partition_map& m);

} // namespace unconf
