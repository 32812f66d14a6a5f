#pragma once

#include "plan.h"
#include "target.h"

#include <cstdint>
#include <functional>

namespace conf {

// Reads the written partition back from storage, not from the page cache, and compares the
// superblock and block positions with the planned blocks and every payload with its source.
// Ends the run at the first difference; returns the number of bytes compared. written: the
// run wrote something, which is brought to storage first.
// stored: whether a payload is on the target at all (an update stores none that nothing names).
std::uint64_t verify_partition(const plan& p, const target& t, bool written,
                               const std::function<bool(const planned_payload&)>& stored);

} // namespace conf
