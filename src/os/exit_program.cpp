/*
 * Ends the process through std::exit, which also flushes open C streams.
 */
#include "fail.h"

#include <cstdlib>

namespace os {

void exit_program(int status) {
    std::exit(status);
}

} // namespace os
