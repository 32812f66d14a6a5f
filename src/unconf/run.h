#pragma once

namespace unconf {

// The whole exporter, from the command line to the exit status; main and the fuzz target call it.
int run(int ac, char** av);

} // namespace unconf
