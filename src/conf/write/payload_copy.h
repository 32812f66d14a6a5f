#pragma once

#include "bootfs/write_steps.h"
#include "cli/progress.h"
#include "cli/result.h"
#include "os/device.h"
#include "target/target.h"
#include "write/plan.h"

namespace conf {

// Copies exactly the bytes of the payload that the write names to its place on the device, chunk
// by chunk, telling the progress display and stopping where an interruption was caught. A
// source whose size is no longer the one its place was planned for fails the copy: "ERROR:
// <path> changed while the partition was written".
cli::result<> copy_payload(os::device& dev, const target& t, const planned_payload& p,
                           const bootfs::payload_write& w, cli::progress& bar);

} // namespace conf
