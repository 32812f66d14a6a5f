#pragma once

// An update in place of a card as a step list, carried out by the one executor.

#include "bootfs/payload_range.h"
#include "cli/result.h"
#include "input/model.h"
#include "os/device.h"
#include "target/target.h"
#include "update/card.h"
#include "update/card_update.h"
#include "write/step_lists.h"

#include <span>

namespace conf {

// foreign: where a forced update found other tools' magics, which it zeros where the partition
// does not hold their bytes.
write_job update_job(const model& m, const card_update& u, const card& c, bool strict,
                     std::span<const bootfs::payload_range> foreign = {});

// Only what changed, from the card's blocks to the update's, and the report of the new layout
// with its last line, what the update wrote.
cli::result<> write_update(const model& m, const card_update& u, const card& c, os::device& dev,
                           const target& t, bool strict);

// The report of an update that has nothing to write: the layout the card holds already.
void report_up_to_date(const model& m, const card_update& u, bool strict);

} // namespace conf
