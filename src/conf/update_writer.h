#pragma once

#include "card.h"
#include "model.h"
#include "target.h"
#include "update_plan.h"

namespace conf {

// Carries out an update in an order that keeps every configuration bootable at every moment:
// the new payloads go into free space and are flushed; then each block position that changes
// is switched alone, with its magic cleared first and written last (or in one sector write
// where only its first sector changes), each step flushed; then the superblock. Prints the
// report of the new layout as the write goes.
// The report of an update that has nothing to write: the layout the card holds already.
void report_up_to_date(const model& m, const update_plan& u, bool unlisted_told);

void write_update(const model& m, const update_plan& u, const card& c, const target& t,
                  bool unlisted_told);

} // namespace conf
