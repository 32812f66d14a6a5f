#pragma once

#include "target/target.h"
#include "update/card_update.h"
#include "write/plan.h"

#include <cstdint>

namespace conf {

// Reads the written partition back from storage, not from the page cache, and compares the
// superblock and block positions with the planned blocks and every payload with its source.
// Ends the run at the first difference, taking the superblock back; returns the number of
// bytes compared. written: the run wrote something, which is brought to storage first.
std::uint64_t verify_partition(const plan& p, const target& t, bool written);

// The same after an update, over the payloads it stores. Where something differs, the run
// ends once each position whose new version reads back wrong is switched back to its old
// version, at the ranges where its payloads now lie, or, where that does not read back intact
// either, unmarked; one line tells each. An update that wrote nothing writes nothing here.
std::uint64_t verify_update(const update_plan& u, const target& t, bool written);

} // namespace conf
