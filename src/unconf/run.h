#pragma once

#include "os/device.h"

namespace unconf {

// The whole exporter, from the command line to the exit status; main and the fuzz target call it.
int run(int ac, char** av);

// The same over a device of the caller's own, which wrap puts over the partition once it is
// opened: the fault tests run the exporter so.
int run(int ac, char** av, const os::device_wrapper& wrap);

} // namespace unconf
