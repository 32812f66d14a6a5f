#pragma once

// The writes of the compiler as step lists, each carried out by the one executor: here a full
// write of a plan (an update in place of a card is update/update_job.h).

#include "bootfs/payload_range.h"
#include "bootfs/write_steps.h"
#include "cli/result.h"
#include "input/model.h"
#include "os/device.h"
#include "target/target.h"
#include "write/plan.h"
#include "write/step_executor.h"

#include <cstddef>
#include <span>
#include <vector>

namespace conf {

// The steps of a write and what its report prints as they go. strict: --strict is given, so
// the warning of files left unlisted was printed before the target was opened.
struct write_job {
    std::vector<bootfs::write_step> steps;
    step_report report;
};

// The bytes the partition holds: its metadata, and the payloads of the plan it stores.
std::vector<bootfs::payload_range> held_ranges(const plan& p, std::span<const std::size_t> stored);

// foreign: where a forced write found other tools' magics, which it zeros where the partition
// does not hold their bytes.
write_job full_write_job(const model& m, const plan& p, bool strict,
                         std::span<const bootfs::payload_range> foreign = {});

// The whole partition over whatever the device holds, and its report.
cli::result<> write_partition(const model& m, const plan& p, os::device& dev, const target& t,
                              bool strict);

} // namespace conf
