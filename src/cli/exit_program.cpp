/*
 * Ends the process through std::exit, which runs atexit handlers and flushes stdio streams.
 */
#include "cli/fail.h"

#include <cstdlib>

namespace cli {

void exit_program(int status) {
    std::exit(status);
}

} // namespace cli
