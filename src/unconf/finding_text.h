#pragma once

// A finding of the listing as one line of text: what is wrong, naming the position and the
// entry by the partition's own numbers and names, unescaped.

#include "bootfs/findings.h"
#include "bootfs/partition_map.h"

#include <string>

namespace unconf {

std::string finding_text(const bootfs::partition_map& m, const bootfs::finding& f);

} // namespace unconf
