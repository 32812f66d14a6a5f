#pragma once

namespace conf {

// The whole compiler, from the command line to the exit status; main and the fuzz target call it.
int run(int ac, char** av);

} // namespace conf
