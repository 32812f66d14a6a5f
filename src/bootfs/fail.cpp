/*
 * Both functions exit with status 1; fail prints to stdout, fail_sys adds errno's text on stderr.
 */
#include "fail.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace bootfs {

void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::exit(1);
}

void fail_sys(const char* text) {
    std::perror(text);
    std::exit(1);
}

} // namespace bootfs
