/*
 * Ends the process with std::exit, which still runs atexit handlers.
 */
#include "fail.h"

#include <cstdlib>

namespace bootfs {

void exit_program(int status) { std::exit(status); }

} // namespace bootfs
