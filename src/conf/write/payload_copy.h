#pragma once

#include "bootfs/write_steps.h"
#include "cli/progress.h"
#include "os/device.h"
#include "target/target.h"
#include "write/plan.h"

namespace conf {

// "ERROR: <path> changed while the partition was written": a source whose size is no longer
// the one its place was planned for.
[[noreturn]] void fail_changed(const planned_payload& p);

// Copies exactly the bytes of the payload that the step names to its place on the device, chunk
// by chunk, telling the progress display and stopping where an interruption was caught.
void copy_payload(os::device& dev, const target& t, const planned_payload& p,
                  const bootfs::write_step& s, cli::progress& bar);

} // namespace conf
