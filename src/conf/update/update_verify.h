#pragma once

// The read-back after an update, and the put-back of what reads back wrong.

#include "cli/result.h"
#include "target/target.h"
#include "update/card_update.h"

#include <cstdint>

namespace conf {

// Reads the partition back as verify_partition does, over the payloads the update stores, and
// returns the number of bytes compared. Where something differs, the run fails once each
// position whose new version reads back wrong is switched back to its old version, at the
// ranges where its payloads now lie, or, where that does not read back intact either, unmarked;
// one line tells each. An update that wrote nothing writes nothing here.
cli::result<std::uint64_t> verify_update(const card_update& u, const target& t, bool written);

} // namespace conf
