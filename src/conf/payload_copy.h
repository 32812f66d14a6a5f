#pragma once

#include "cli/progress.h"
#include "plan.h"

namespace conf {

// "ERROR: <path> changed while the partition was written": a source whose size is no longer
// the one its place was planned for.
[[noreturn]] void fail_changed(const planned_payload& p);

// Copies exactly the planned bytes of the payload to its place in the target, and tells the
// progress display as it goes.
void copy_payload(int dest_fd, const planned_payload& p, cli::progress& bar);

} // namespace conf
