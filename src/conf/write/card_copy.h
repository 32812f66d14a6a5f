#pragma once

// The moves of an update that copy a range of the card to another: the bytes that no source
// holds any more (an initramfs rebuilt since, a kernel whose package is gone), which the card
// holds once.

#include "bootfs/write_steps.h"
#include "cli/progress.h"
#include "cli/result.h"
#include "os/device.h"
#include "target/target.h"

namespace conf {

// Copies the range of the device to its place, chunk by chunk, telling the progress display and
// stopping where an interruption was caught.
cli::result<> copy_within(os::device& dev, const target& t, const bootfs::card_copy& c,
                          cli::progress& bar);

// Reads the copy back from storage, not from a copy the system kept, and compares it with the
// range it came from, read again. A difference fails the run before any position names the copy.
cli::result<> check_copy(os::device& dev, const target& t, const bootfs::card_check& check);

} // namespace conf
