#pragma once

#include "os/device.h"

namespace conf {

// The whole compiler, from the command line to the exit status; main and the fuzz target call it.
int run(int ac, char** av);

// The same over a device of the caller's own, which wrap puts over the target once it is
// opened and its refusals are passed: the fault tests run the compiler so.
int run(int ac, char** av, const os::device_wrapper& wrap);

} // namespace conf
