#pragma once

// The two writes of the compiler as step lists, each carried out by the one executor: a full
// write of a plan, and an update in place of a card.

#include "bootfs/write_steps.h"
#include "input/model.h"
#include "os/device.h"
#include "target/target.h"
#include "update/card.h"
#include "update/card_update.h"
#include "write/plan.h"
#include "write/step_executor.h"

#include <span>
#include <vector>

namespace conf {

// The steps of a write and what its report prints as they go. strict: --strict is given, so
// the warning of files left unlisted was printed before the target was opened.
struct write_job {
    std::vector<bootfs::write_step> steps;
    step_report report;
};

// foreign: where a forced write found other tools' magics, which it zeros where the partition
// does not hold their bytes.
write_job full_write_job(const model& m, const plan& p, bool strict,
                         std::span<const bootfs::payload_range> foreign = {});
write_job update_job(const model& m, const update_plan& u, const card& c, bool strict,
                     std::span<const bootfs::payload_range> foreign = {});

// The whole partition over whatever the device holds, and its report.
void write_partition(const model& m, const plan& p, os::device& dev, const target& t, bool strict);

// Only what changed, from the card's blocks to the update's, and the report of the new layout
// with its last line, what the update wrote.
void write_update(const model& m, const update_plan& u, const card& c, os::device& dev,
                  const target& t, bool strict);

// The report of an update that has nothing to write: the layout the card holds already.
void report_up_to_date(const model& m, const update_plan& u, bool strict);

} // namespace conf
