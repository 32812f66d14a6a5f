#pragma once

#include "cli/progress.h"
#include "plan.h"
#include "target.h"

namespace conf {

// "ERROR: <path> changed while the partition was written": a source whose size is no longer
// the one its place was planned for.
[[noreturn]] void fail_changed(const planned_payload& p);

// Copies exactly the planned bytes of the payload to its place in the target, chunk by chunk,
// telling the progress display and stopping where an interruption was caught.
void copy_payload(const target& t, const planned_payload& p, cli::progress& bar);

} // namespace conf
